/*
 * Writes log entries to a file opened by NewLogWriter, each entry preceded by a timestamp line;
 * the writer owns the descriptor and closes it when it is destroyed.
 */
#include "utils/log_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/time.hpp"

namespace utils {

TQLogWriter::~TQLogWriter() {
  ::close(fd_);
}

std::pair<size_t, boost::system::error_code> TQLogWriter::Write(std::string_view entry) {
  std::string buf = platform::FormatStamp(platform::WallClock::now());
  buf.push_back('\n');
  buf.append(entry);
  size_t done = 0;
  // Loops because write may take only part of the buffer; EINTR retries, and any other error
  // returns the bytes written so far.
  while (done < buf.size()) {
    const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, boost::system::error_code(errno, boost::system::system_category())};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

platform::Result<std::unique_ptr<TQLogWriter>> NewLogWriter(const std::string& path) {
  // O_TRUNC empties an existing log on every start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return platform::Error(ec, fmt::format("open {}: {}", path, ec.message()));
  }
  return std::make_unique<TQLogWriter>(fd);
}

}  // namespace utils
