/*
 * Exercises the server's lifecycle and its handling of bad first frames over real sockets.
 * MakeServer builds an engine on an ephemeral port with a 300 ms session-init read timeout, and
 * CaptureLog records the log lines each test checks. The lifecycle tests cover the defaults
 * NewServer fills in, repeated Start and Stop, and start failures on a taken TCP or UDP port. The
 * Running fixture starts one engine per test and stops it in TearDown.
 */
#include "server/core/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/messages.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using server::core::NewServer;
using server::core::TQServer;
using testing_support::CaptureLog;
using testing_support::Client;
using testing_support::RawFrame;

std::unique_ptr<TQServer> MakeServer(int32_t port = 0, bool packet = false) {
  // Port 0 lets the OS pick a free port; ListenPort reports it after Start.
  auto s = NewServer(port, 100, packet, 60, 300, "", 0, "", 0, true, 120, 20, 30, false);
  s->timings.sessionInitReadTimeout = 300ms;
  return s;
}

TEST(Engine, NewServerFillsQuickIdDefaults) {
  // Zero quick-id settings are replaced by defaults of 120 s TTL, 20 tries and 30 s cleanup, and
  // codes are six digits long.
  auto s = NewServer(2401, 1000, false, 60, 300, "", 0, "", 0, true, 0, 0, 0, false);
  EXPECT_EQ(s->QuickIdTTL, 120s);
  EXPECT_EQ(s->QuickIdMaxTries, 20);
  EXPECT_EQ(s->QuickIdCleanupEvery, 30s);
  EXPECT_EQ(s->QuickIdLength, 6);
  auto t = NewServer(2401, 1000, false, 60, 300, "", 0, "", 0, true, 10, 3, 5, false);
  EXPECT_EQ(t->QuickIdTTL, 10s);
  EXPECT_EQ(t->QuickIdMaxTries, 3);
  EXPECT_EQ(t->QuickIdCleanupEvery, 5s);
}

TEST(Engine, StartTwiceAndStopTwice) {
  CaptureLog log;
  auto s = MakeServer();
  // Start returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(s->Start());
  const uint16_t port = s->ListenPort();
  ASSERT_TRUE(log.WaitFor("Server is listening to [::]:" + std::to_string(port)));
  EXPECT_FALSE(s->Start());  // running: success, nothing new
  s->Stop();
  s->Stop();
  const auto lines = log.Lines();
  // Three lines are expected: the listening line, the accept loop's error once Stop closes the
  // listener, and a single "Server stopped" even though Stop ran twice.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Server accept error use of closed network connection\n");
  EXPECT_EQ(lines[2], "Server stopped\n");
}

TEST(Engine, StopOfAnEngineThatNeverStartedDoesNothing) {
  CaptureLog log;
  MakeServer()->Stop();
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Engine, TakenPortFailsAndLeavesNothingRunning) {
  CaptureLog log;
  auto first = MakeServer();
  ASSERT_FALSE(first->Start());
  ASSERT_TRUE(log.WaitFor("Server is listening"));
  auto second = MakeServer(first->ListenPort());
  const platform::Error err = second->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Address already in use"), std::string::npos);
  // Stopping an engine whose Start failed logs nothing.
  second->Stop();
  EXPECT_EQ(log.Count("Server stopped"), 0u);
  EXPECT_EQ(log.Count("Server is listening"), 1u);
}

TEST(Engine, TakenUdpPortFreesTheTcpPortAgain) {
  const uint16_t port = testing_support::FreePort();
  const int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // With the packet server on, the UDP port taken above makes Start fail, which shows the engine
  // uses the same port number for TCP and UDP.
  auto s = MakeServer(port, true);
  EXPECT_TRUE(s->Start());
  s.reset();
  ::close(udp);
  // The TCP port is free again: an engine without the packet server starts on it.
  auto t = MakeServer(port, false);
  EXPECT_FALSE(t->Start());
}

// A started engine and a log capture.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = MakeServer();
    ASSERT_FALSE(srv->Start());
    port = srv->ListenPort();
  }
  void TearDown() override { srv->Stop(); }

  CaptureLog log;
  std::unique_ptr<TQServer> srv;
  uint16_t port = 0;
};

TEST_F(Running, BadFirstFramesCloseTheConnectionAndSendNothing) {
  auto m = testing_support::SignedInit("a", "b", 0);
  auto badSign = m;
  badSign.Sign = std::string(40, '0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"zero length", std::string("\x00\x00", 2),
       "error: core.Decode message length must be between 1 and 32700 len = 0"},
      {"negative length", "\xff\xff", "len = -1"},
      {"over-long length", "\xbd\x7f", "len = 32701"},
      {"invalid JSON", RawFrame("{not json"), "Failed to parse message kind addr: 127.0.0.1:"},
      {"kind 1", RawFrame(R"({"kind":1})"), "Invalid message kind 1 addr: 127.0.0.1:"},
      {"wrong signature", RawFrame(platform::json::Encode(badSign)),
       "Failed to read session init msg addr: 127.0.0.1:"},
      {"short frame then close", RawFrame("{}").substr(0, 3), "error: unexpected EOF"},
      {"nothing then close", "", "error: EOF"},
  };
  // Each case counts matching log lines first, because lines from earlier cases stay in the
  // capture. Control frames take a two-byte length between 1 and 32700, and every bad first frame
  // makes the server close without sending a byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log.Count(c.logged);
    Client cl(port);
    cl.Send(c.bytes);
    // Shutting down the write side turns the partial cases into EOF or unexpected EOF on the
    // server.
    cl.ShutdownWrite();
    auto got = cl.RecvUntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(log.WaitForCount(c.logged, before + 1));
  }
}

TEST_F(Running, SilentClientIsClosedAfterTheReadTimeout) {
  Client cl(port);
  const auto start = std::chrono::steady_clock::now();
  auto got = cl.RecvUntilClosed(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  // The read timeout is 300 ms; checking for 250 ms leaves slack for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(log.WaitFor("Failed to read session init msg addr: 127.0.0.1:"));
  EXPECT_TRUE(log.WaitFor("error: i/o timeout"));
}

TEST_F(Running, GarbageConnectionsDoNotHurtTheServer) {
  // Bounded: 300 connections, each closed by the server at once.
  for (int i = 0; i < 300; ++i) {
    Client cl(port);
    // Alternates a negative length with a well-formed frame of kind 1.
    cl.Send(i % 2 ? std::string("\xff\xff") : RawFrame(R"({"kind":1})"));
    ASSERT_TRUE(cl.WaitClosed(5s));
  }
  Client ok(port);
  // Kind 3 is refused as a first frame just as kind 1 is, which shows the server still reads and
  // judges new connections.
  ok.Send(RawFrame(R"({"kind":3})"));
  EXPECT_TRUE(ok.WaitClosed(5s));
  EXPECT_TRUE(log.WaitFor("Invalid message kind 3 addr: "));
}

}  // namespace
