#include "platform/log.hpp"

#include <unistd.h>

#include <mutex>

#include "platform/time.hpp"

namespace platform {
namespace {

std::mutex logMutex;
// Guarded by logMutex.
LogSink* logSink = nullptr;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // nowhere left to report a failing standard error
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLogSink(LogSink* sink) {
  std::scoped_lock lock(logMutex);
  logSink = sink;
}

void LogLine(std::string message) {
  if (message.empty() || message.back() != '\n') message.push_back('\n');
  std::scoped_lock lock(logMutex);
  if (logSink != nullptr) {
    logSink->WriteEntry(message);
    return;
  }
  // One write per entry, so lines of concurrent processes sharing the terminal do not interleave.
  WriteAll(STDERR_FILENO, FormatLogPrefix(WallClock::now()) + message);
}

}  // namespace platform
