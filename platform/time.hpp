#pragma once

// Clocks and the local-time layouts of log lines.

#include <chrono>
#include <string>

namespace platform {

// Every age, expiry and deadline is read on the monotonic clock; the wall clock only for times
// that leave the process (log stamps, expiry times sent to clients).
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// "2026/06/09 04:01:29 ": the process logger's default prefix (local time, trailing blank).
std::string FormatLogPrefix(WallClock::time_point t);

// "2026-06-09 04:01:29.007": the log file's timestamp line (local time, milliseconds).
std::string FormatStamp(WallClock::time_point t);

}  // namespace platform
