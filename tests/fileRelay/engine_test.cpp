/*
 * Exercises the relay engine directly, without the program around it. It covers how NewServer
 * replaces zero timeouts, what Start and a repeated Stop log, and the error Start returns for a
 * port already in use. A false platform::Error from Start means the relay is listening.
 */
#include "fileRelay/core/file_relay.hpp"

#include <gtest/gtest.h>

#include "tests/fileRelay/relay_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CaptureLog;

TEST(FileRelayEngine, NewServerFallbacks) {
  // Zero idle and maximum-duration arguments fall back to 60 s and 1800 s, while 15 and 90 are
  // kept as given.
  auto r = fileRelay::core::NewServer(2402, 1000, 30, 10, 0, 0);
  EXPECT_EQ(r->TransferIdleTimeout, 60s);
  EXPECT_EQ(r->TransferMaxDuration, 1800s);
  auto s = fileRelay::core::NewServer(2402, 1000, 30, 10, 15, 90);
  EXPECT_EQ(s->TransferIdleTimeout, 15s);
  EXPECT_EQ(s->TransferMaxDuration, 90s);
}

TEST(FileRelayEngine, StartTwiceStopLogsTheClosedListenerThenStopped) {
  CaptureLog log;
  auto r = testing_support::MakeRelay();
  ASSERT_FALSE(r->Start());
  ASSERT_TRUE(log.WaitFor("Data server is listening to [::]:" + std::to_string(r->ListenPort())));
  EXPECT_FALSE(r->Start());
  r->Stop();
  r->Stop();
  const auto lines = log.Lines();
  // Exactly three lines are logged (listening, closed-listener accept error, stopped), so the
  // second Start and the second Stop add nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Data server accept error use of closed network connection\n");
  EXPECT_EQ(lines[2], "Data server stopped\n");
  CaptureLog quiet;
  // A relay that was never started logs nothing when stopped.
  testing_support::MakeRelay()->Stop();
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST(FileRelayEngine, TakenPortIsAnError) {
  auto first = testing_support::MakeRelay();
  ASSERT_FALSE(first->Start());
  auto second = fileRelay::core::NewServer(first->ListenPort(), 100, 30, 10, 60, 1800);
  const platform::Error err = second->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos);
}

}  // namespace
