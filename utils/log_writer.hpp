#pragma once

// TQLogWriter: the log file. Each entry becomes a local-time timestamp line followed by the
// message, written in one call. The process logger serialises the calls, so it has no lock.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace utils {

class TQLogWriter final : public platform::LogSink {
 public:
  explicit TQLogWriter(int fd) : fd_(fd) {}
  ~TQLogWriter() override;
  TQLogWriter(const TQLogWriter&) = delete;
  TQLogWriter& operator=(const TQLogWriter&) = delete;

  // Writes one entry: the timestamp, a newline, then `entry` unchanged. Returns the count
  // written (timestamp included) and the write's error.
  std::pair<size_t, boost::system::error_code> Write(std::string_view entry);

  void WriteEntry(std::string_view entry) override { Write(entry); }

 private:
  int fd_;
};

// Creates or truncates the file at `path` (permission bits 0666 before the umask).
platform::Result<std::unique_ptr<TQLogWriter>> NewLogWriter(const std::string& path);

}  // namespace utils
