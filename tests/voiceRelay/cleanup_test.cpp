// Dropping clients that waited too long for their peer or fell silent: the rules at their
// boundaries on a table built directly, then the periodic task on a running relay.

#include "voiceRelay/core/voice_relay.hpp"

#include "tests/voiceRelay/voice_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CaptureLog;
using testing_support::Init;
using testing_support::ManualClock;
using testing_support::Ping;
using testing_support::SignedMsg;
using testing_support::UdpClient;
using voiceRelay::core::kindInit;
using voiceRelay::core::kindPing;
using voiceRelay::core::TQVoiceRelay;
using voiceRelay::core::udp;

udp::endpoint Endpoint(uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// An engine that is never started: the handlers build its table (replies have no socket to go
// out on) and the test calls the sweep itself.
struct Table {
  explicit Table(int32_t pairTimeoutSec = 10)
      : srv(voiceRelay::core::NewServer(0, 100, pairTimeoutSec, 96000)) {
    srv->clock = [c = &clk] { return c->Now(); };
  }
  void Register(const std::string& id, const std::string& other, int32_t role, uint16_t port) {
    srv->handleInit(Endpoint(port), SignedMsg(kindInit, id, other, role));
  }
  int32_t SweepAfter(std::chrono::nanoseconds d) { return srv->cleanupClientsAt(clk.Now() + d); }
  bool Has(const std::string& key) { return srv->clientSnapshot(key).has_value(); }

  CaptureLog log;
  ManualClock clk;
  std::unique_ptr<TQVoiceRelay> srv;
};

TEST(AudioCleanup, AWaitingClientIsDroppedStrictlyAfterThePairTimeoutWhateverItSends) {
  Table t;
  t.Register("A", "B", 0, 5000);
  t.clk.Advance(9s);
  t.srv->handlePing(Endpoint(5000), SignedMsg(kindPing, "A", "B", 0));
  t.srv->handleAudio(Endpoint(5000), "audio while waiting");
  t.clk.Advance(-9s);               // back to the start of the wait
  EXPECT_EQ(t.SweepAfter(10s), 0);  // exactly the timeout: kept
  EXPECT_TRUE(t.Has("0-A"));
  EXPECT_EQ(t.SweepAfter(10s + 1ns), 1);
  EXPECT_FALSE(t.Has("0-A"));
  EXPECT_EQ(t.log.Count("Audio remove idle 0-A\n"), 1u);
  EXPECT_EQ(t.srv->clientCount(), std::make_pair(size_t{0}, size_t{0}));
}

TEST(AudioCleanup, ASilentPairIsDroppedWholeInOneSweep) {
  Table t;
  t.Register("A", "B", 0, 5000);
  t.Register("B", "A", 1, 5001);
  EXPECT_EQ(t.SweepAfter(10s), 0);
  // The first side goes for its silence; its peer, just sent back to waiting, goes for its own.
  EXPECT_EQ(t.SweepAfter(10s + 1ns), 2);
  EXPECT_EQ(t.log.Count("Audio remove timeout 0-A\n"), 1u);
  EXPECT_EQ(t.log.Count("Audio remove timeout 1-B\n"), 1u);
  EXPECT_EQ(t.log.Count("Audio remove idle"), 0u);
  EXPECT_EQ(t.srv->clientCount(), std::make_pair(size_t{0}, size_t{0}));
}

TEST(AudioCleanup, WhatKeepsAPairedClientRegistered) {
  struct Case {
    const char* name;
    bool audioFromA;  // A talks (refreshes both sides)
    bool pingFromA;   // A only pings (refreshes A alone)
    int32_t wantRemoved;
    bool wantA, wantB;
    const char* wantPeerKeyOfA;
  } cases[] = {
      {"one side's audio keeps both", true, false, 0, true, true, "1-B"},
      {"a ping keeps only its sender; the silent peer goes", false, true, 1, true, false, ""},
      {"nothing keeps nobody", false, false, 2, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Register("A", "B", 0, 5000);
    t.Register("B", "A", 1, 5001);
    t.clk.Advance(8s);
    if (c.audioFromA) t.srv->handleAudio(Endpoint(5000), "talk");
    if (c.pingFromA) t.srv->handlePing(Endpoint(5000), SignedMsg(kindPing, "A", "B", 0));
    EXPECT_EQ(t.SweepAfter(3s), c.wantRemoved);  // 11 s after the pairing
    EXPECT_EQ(t.Has("0-A"), c.wantA);
    EXPECT_EQ(t.Has("1-B"), c.wantB);
    if (c.wantA) {
      EXPECT_EQ(t.srv->clientSnapshot("0-A")->PeerKey, c.wantPeerKeyOfA);
    }
  }
}

TEST(AudioCleanup, AClientWhosePeerLeftRecentlyGoesForItsOwnSilence) {
  Table t;
  t.Register("A", "B", 0, 5000);
  t.Register("B", "A", 1, 5001);
  t.clk.Advance(9s);
  t.srv->handleUninit(Endpoint(5001), SignedMsg(voiceRelay::core::kindUninit, "B", "A", 1));
  ASSERT_EQ(t.srv->clientSnapshot("0-A")->WaitingAt, t.clk.Now());
  // A waits since 9 s, but nothing has come from it for 11 s.
  EXPECT_EQ(t.SweepAfter(2s), 1);
  EXPECT_EQ(t.log.Count("Audio remove timeout 0-A\n"), 1u);
}

TEST(AudioCleanup, WithoutAPairTimeoutNobodyIsDropped) {
  Table t(0);
  t.Register("A", "B", 0, 5000);
  t.Register("C", "D", 0, 5001);
  t.Register("D", "C", 1, 5002);
  EXPECT_EQ(t.SweepAfter(std::chrono::hours(24 * 365)), 0);
  EXPECT_EQ(t.srv->clientCount(), std::make_pair(size_t{3}, size_t{3}));
}

using CleanupTask = testing_support::VoiceRelayTest;

TEST_F(CleanupTask, DropsAWaitingClientThatKeepsPinging) {
  Start({.pairTimeoutSec = 5, .cleanupInterval = 5ms});
  UdpClient a;
  a.SendTo(port, Init("A", "B", 0));
  ASSERT_TRUE(log.WaitFor("Audio wait 0-A for 1-B"));
  for (int i = 0; i < 4; ++i) {
    clk.Advance(1s);
    a.SendTo(port, Ping("A", "B", 0));
    Sync();
  }
  EXPECT_EQ(log.Count("Audio remove"), 0u);
  clk.Advance(1s + 1ms);  // pings moved LastSeen, never the start of the wait
  EXPECT_TRUE(log.WaitFor("Audio remove idle 0-A\n"));
  EXPECT_TRUE(log.WaitFor("Audio cleaned stale clients: 1\n"));
  EXPECT_FALSE(srv->clientSnapshot("0-A"));
}

TEST_F(CleanupTask, DropsASilentPairAtOneTickAndKeepsAPairThatTalks) {
  Start({.pairTimeoutSec = 5, .cleanupInterval = 5ms});
  UdpClient a, b, c, d;
  Pair(a, "A", b, "B");  // silent
  Pair(c, "C", d, "D");  // C talks, D only listens
  for (int i = 0; i < 6; ++i) {
    clk.Advance(1s);
    c.SendTo(port, "talk");
    ASSERT_EQ(d.Recv(), "talk");
  }
  EXPECT_TRUE(log.WaitFor("Audio cleaned stale clients: 2\n"));
  EXPECT_EQ(log.Count("Audio remove timeout 0-A\n"), 1u);
  EXPECT_EQ(log.Count("Audio remove timeout 1-B\n"), 1u);
  EXPECT_EQ(log.Count("Audio cleaned stale clients"), 1u);
  EXPECT_TRUE(srv->clientSnapshot("0-C"));
  EXPECT_TRUE(srv->clientSnapshot("1-D"));
  d.SendTo(port, "still paired");
  EXPECT_EQ(c.Recv(), "still paired");
}

}  // namespace
