/*
 * Checks that each logging call becomes one captured entry, and checks the layouts of the log
 * prefix and the millisecond stamp.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/time.hpp"
#include "tests/support/support.hpp"

namespace {

// A newline is added only when missing, so "two" with its own newline is not doubled, and inner
// newlines stay within one entry.
TEST(Log, OneEntryPerCallWithNewlineAdded) {
  testing_support::CaptureLog log;
  platform::Log("a {} {}", 1, "b");
  platform::Log("two\n");
  platform::LogLine("x\ny");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"a 1 b\n", "two\n", "x\ny\n"}));
}

TEST(Time, LayoutsOfPrefixAndStamp) {
  const auto now = platform::WallClock::now();
  EXPECT_TRUE(std::regex_match(platform::FormatLogPrefix(now),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
  EXPECT_TRUE(std::regex_match(platform::FormatStamp(now),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

// The time is a whole second plus 7 ms, so the stamp ends .007; adding 900 µs leaves it unchanged,
// so the fraction is cut, not rounded.
TEST(Time, StampCarriesMillisecondsWithLeadingZeros) {
  const auto t = std::chrono::floor<std::chrono::seconds>(platform::WallClock::now()) +
                 std::chrono::milliseconds(7);
  const std::string s = platform::FormatStamp(t);
  EXPECT_EQ(s.substr(s.size() - 4), ".007");
  EXPECT_EQ(platform::FormatStamp(t + std::chrono::microseconds(900)), s);
}

}  // namespace
