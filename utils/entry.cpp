/*
 * Carries out the entry-point steps the programs share: opening the log file and sending logging
 * there, reading the whole configuration file, and checking the file's signing key against the
 * built-in one.
 */
#include "utils/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace utils {

std::unique_ptr<TQLogWriter> OpenLogFile(const std::string& path) {
  if (path.empty()) return nullptr;
  auto w = NewLogWriter(path);
  if (!w) {
    platform::Log("Failed to create log writer path: {} error: {}", path, w.error());
    return nullptr;
  }
  std::unique_ptr<TQLogWriter> writer = std::move(*w);
  platform::SetLogSink(writer.get());
  return writer;
}

bool ReadConfigFile(const std::string& path, std::string* contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    platform::Log("Failed to open config file path: {} error: open {}: {}", path, path,
                  ec.message());
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Interrupted reads are retried; end of file and other read errors both stop the loop, and the
    // function still returns true with what was read.
    if (n <= 0) break;  // a read failure leaves what was read
    contents->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool IsValidSignKey(std::string_view key) {
  // A key of 19 or 21 characters fails here before any character is looked at.
  if (key.size() != 20) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string ResolveSignKey(const std::string& fromFile, std::string_view builtIn,
                           const std::string& configPath) {
  // An empty signKey, whether absent from the file or no file was loaded, falls back to the
  // built-in key without a log line.
  if (fromFile.empty()) return std::string(builtIn);
  if (!IsValidSignKey(fromFile)) {
    platform::Log(
        "Invalid signKey in config file path: {} error: must be 20 lowercase letters or digits, "
        "keeping the built-in key",
        configPath);
    return std::string(builtIn);
  }
  return fromFile;
}

}  // namespace utils
