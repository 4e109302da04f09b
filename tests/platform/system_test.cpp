/*
 * Checks the system helpers: the secure random source, signal names and raising the open-file
 * limit.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <array>

namespace {

// 2000 draws below 10 average 200 per value; each must be under 10 and appear over 100 times, and
// a bound of 1 gives only 0.
TEST(SecureRandom, BelowStaysInRangeAndReachesEveryValue) {
  std::array<int, 10> seen{};
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = platform::SecureRandomBelow(10).value();
    ASSERT_LT(v, 10u);
    ++seen[v];
  }
  for (int count : seen)
    EXPECT_GT(count, 100);  // expected 200 each; 100 is far out in the tail
  EXPECT_EQ(platform::SecureRandomBelow(1).value(), 0u);
}

// SecureRandom returns an error value that is false on success; two 64-byte fills must differ.
TEST(SecureRandom, FillsBuffers) {
  std::array<uint8_t, 64> a{};
  std::array<uint8_t, 64> b{};
  EXPECT_FALSE(platform::SecureRandom(a));
  EXPECT_FALSE(platform::SecureRandom(b));
  EXPECT_NE(a, b);
}

TEST(Signals, NamesAsLogged) {
  EXPECT_EQ(platform::SignalName(SIGINT), "interrupt");
  EXPECT_EQ(platform::SignalName(SIGTERM), "terminated");
}

// After the call, the soft limit must equal the hard limit.
TEST(OpenFileLimit, RaisedToTheHardLimit) {
  platform::RaiseOpenFileLimit();
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

}  // namespace
