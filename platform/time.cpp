/*
 * Splits a wall-clock time into local calendar fields plus milliseconds and prints it in two fixed
 * layouts, both built from the same ToLocal result.
 */
#include "platform/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace platform {
namespace {

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(WallClock::time_point t) {
  const auto since = t.time_since_epoch();
  // floor rather than truncation keeps millis in 0..999 for times before the epoch: -0.5 s becomes
  // -1 s plus 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalTime out;
  out.millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &out.tm);
  return out;
}

}  // namespace

std::string FormatLogPrefix(WallClock::time_point t) {
  const LocalTime l = ToLocal(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

std::string FormatStamp(WallClock::time_point t) {
  const LocalTime l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", l.tm.tm_year + 1900,
                     l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec,
                     l.millis);
}

}  // namespace platform
