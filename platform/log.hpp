#pragma once

// The process logger: one entry per call, a newline added when the message lacks one, calls
// serialised. By default an entry goes to standard error behind the local-time prefix; once a
// sink is set, entries go to the sink with no prefix (the sink stamps them itself).

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

// Receives whole log entries, each already ending with a newline.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteEntry(std::string_view entry) = 0;
};

// Sends further entries to `sink` without a prefix, or back to standard error with the prefix
// when `sink` is null. The sink must outlive every later log call.
void SetLogSink(LogSink* sink);

// Logs one entry.
void LogLine(std::string message);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform
