// Sessions through a running control server: handshake, wait, refusals, relay and its end.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "proto/sign.hpp"
#include "tests/server/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using server::core::TQServer;
using testing_support::CaptureLog;
using testing_support::Client;
using testing_support::InitFrame;
using testing_support::ReadControl;
using testing_support::SignedInit;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

proto::TQSessionInitMsg Quick(std::string id, std::string otherId, int32_t role) {
  auto m = SignedInit(std::move(id), std::move(otherId), role);
  m.QuickMode = true;
  return m;
}

class Sessions : public ::testing::Test {
 protected:
  void Start(testing_support::EngineOptions o = {}) {
    srv = testing_support::MakeEngine(o);
    ASSERT_FALSE(srv->Start());
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }
  Client Join(const proto::TQSessionInitMsg& m, const std::string& extra = "") {
    Client c(srv->ListenPort());
    c.Send(InitFrame(m) + extra);
    return c;
  }
  // Joins `m` and waits until the server has it waiting.
  Client JoinAndWait(const proto::TQSessionInitMsg& m, const std::string& extra = "") {
    const size_t before = log.Count("is waiting for");
    Client c = Join(m, extra);
    EXPECT_TRUE(log.WaitForCount("is waiting for", before + 1));
    return c;
  }
  // Reads a session-uninit message and expects the server to close the connection after it.
  void ExpectUninit(Client& c, int32_t code, const std::string& id) {
    auto m = ReadControl(c);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->at("kind").as_int64(), 100);
    EXPECT_EQ(m->at("code").as_int64(), code);
    EXPECT_EQ(m->at("id").as_string(), id);
    EXPECT_TRUE(c.WaitClosed());
  }
  // A paired session between "A" (role 0) and "B" (role 1), both init messages read.
  std::pair<Client, Client> Pair(const std::string& a = "A", const std::string& b = "B") {
    Client ca = JoinAndWait(SignedInit(a, b, 0));
    Client cb = Join(SignedInit(b, a, 1));
    EXPECT_TRUE(ReadControl(cb).has_value());
    EXPECT_TRUE(ReadControl(ca).has_value());
    return {std::move(ca), std::move(cb)};
  }

  CaptureLog log;
  std::unique_ptr<TQServer> srv;
};

TEST_F(Sessions, PairedClientsGetEachOthersMessageThenBytesBothWays) {
  Start();
  Client a = JoinAndWait(SignedInit("A", "B", 0));
  EXPECT_TRUE(log.WaitFor("0[A] is waiting for B clientCount: 1 mode=normal quickMode=false"));
  Client b = Join(SignedInit("B", "A", 1));
  auto toB = ReadControl(b);
  auto toA = ReadControl(a);
  ASSERT_TRUE(toA && toB);
  EXPECT_TRUE(log.WaitFor("1[B] paired with A clientCount: 2 mode=normal quickMode=false"));
  EXPECT_TRUE(log.WaitFor("0[A] paired with B mode=normal quickMode=false"));

  EXPECT_EQ(toA->at("id").as_string(), "B");
  EXPECT_EQ(toA->at("role").as_int64(), 1);
  EXPECT_EQ(toB->at("id").as_string(), "A");
  for (const auto* m : {&*toA, &*toB}) {
    EXPECT_EQ(m->at("fileRelayAddr").as_string(), "10.0.0.2");
    EXPECT_EQ(m->at("fileRelayPort").as_int64(), 2402);
    EXPECT_EQ(m->at("voiceRelayAddr").as_string(), "10.0.0.3");
    EXPECT_EQ(m->at("voiceRelayPort").as_int64(), 2403);
    EXPECT_EQ(m->at("hotKeys").as_string(), "ctrl+alt");
  }
  // The forwarded message keeps the sender's signature, which still verifies.
  auto fromB = SignedInit("B", "A", 1);
  EXPECT_EQ(toA->at("sign").as_string(), fromB.Sign);

  const std::string aData = RandomBytes(4 << 20, 1);
  const std::string bData = RandomBytes(4 << 20, 2);
  std::string gotByA;
  std::string gotByB;
  std::thread ta([&] {
    a.Send(aData);
    gotByA = a.Recv(bData.size(), 20s);
  });
  std::thread tb([&] {
    b.Send(bData);
    gotByB = b.Recv(aData.size(), 20s);
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(gotByA == bData);
  EXPECT_TRUE(gotByB == aData);
  EXPECT_TRUE(log.WaitFor("Start to copy data from 0[A] to 1[B]"));
  EXPECT_TRUE(log.WaitFor("Start to copy data from 1[B] to 0[A]"));
}

TEST_F(Sessions, OlderClientsGetTheMessageAsSentAndNoHotKeys) {
  Start();
  auto a = SignedInit("A", "B", 0);
  a.Version = 0;
  a.FileRelayAddr = "own";
  Client ca = JoinAndWait(a);
  Client cb = Join(SignedInit("B", "A", 1));
  auto toB = ReadControl(cb);
  auto toA = ReadControl(ca);
  ASSERT_TRUE(toA && toB);
  EXPECT_EQ(toB->at("fileRelayAddr").as_string(), "own");  // a side below version 2
  EXPECT_EQ(toA->at("fileRelayAddr").as_string(), "");
  EXPECT_EQ(toA->at("hotKeys").as_string(), "");  // the receiver is version 0
  EXPECT_EQ(toB->at("hotKeys").as_string(), "ctrl+alt");
}

TEST_F(Sessions, RefusalsCarryTheirCodeAndId) {
  Start({.pairTimeoutSec = 60});
  Client waiting = JoinAndWait(SignedInit("A", "B", 0));
  Client dup = Join(SignedInit("A", "Z", 0));
  ExpectUninit(dup, proto::UninitCodeIdAlreadyExist, "A");
  EXPECT_TRUE(log.WaitFor("0[A] pair failed mode=normal quickMode=false otherId=Z error: 2 id: A"));
  Client other = Join(SignedInit("C", "A", 1));  // A waits for B, not C
  ExpectUninit(other, proto::UninitCodeIdAlreadyExist, "A");

  const std::string code = srv->issueQuickId().value().Code;
  Client mismatch = Join(Quick(code, "654321", 1));
  ExpectUninit(mismatch, proto::UninitCodeQuickIdInvalid, code);
  Client unknown = Join(Quick("X", "999999", 0));
  ExpectUninit(unknown, proto::UninitCodeQuickIdInvalid, "999999");
  Client notIssued = Join(Quick("111111", "111111", 1));
  ExpectUninit(notIssued, proto::UninitCodeQuickIdExpired, "111111");
  srv->consumeQuickId(code);
  Client used = Join(SignedInit("Y", code, 0));
  ExpectUninit(used, proto::UninitCodeQuickIdUsed, code);
  EXPECT_TRUE(log.WaitFor("0[Y] pair failed mode=normal quickMode=false otherId=" + code));
}

TEST_F(Sessions, QuickModeWhileDisabledGetsSeven) {
  Start({.quickIds = false});
  Client c = Join(Quick("123456", "123456", 1));
  ExpectUninit(c, proto::UninitCodeQuickIdDisabled, "123456");
  EXPECT_TRUE(log.WaitFor("1[Q123456] pair failed mode=quick quickMode=true otherId=Q123456"));
}

TEST_F(Sessions, NobodyComesWithinThePairTimeout) {
  Start({.pairTimeoutSec = 1});
  const auto start = std::chrono::steady_clock::now();
  Client c = JoinAndWait(SignedInit("A", "B", 0));
  ExpectUninit(c, proto::UninitCodePairTimeout, "A");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(log.WaitFor("0[A] wait time out mode=normal quickMode=false otherId=B"));
  EXPECT_EQ(srv->clientCount(), 0u);
}

TEST_F(Sessions, StopSendsCodeZeroToWaitingClients) {
  Start();
  Client a = JoinAndWait(SignedInit("A", "B", 0));
  Client b = JoinAndWait(SignedInit("C", "D", 1));
  const auto start = std::chrono::steady_clock::now();
  srv->Stop();
  ExpectUninit(a, proto::UninitCodeNormal, "A");
  ExpectUninit(b, proto::UninitCodeNormal, "C");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Sessions, QuickPairingWaitsUntilTheIdExpiresThenUsesItUp) {
  Start({.pairTimeoutSec = 60});
  srv->QuickIdTTL = 800ms;
  // A holder that nobody joins waits until its id expires, not the 60 s pair timeout.
  const std::string lonely = srv->issueQuickId().value().Code;
  Client waits = JoinAndWait(Quick(lonely, lonely, 1));
  EXPECT_TRUE(
      log.WaitFor("1[Q" + lonely + "] is waiting for Q" + lonely + " clientCount: 1 mode=quick"));
  ExpectUninit(waits, proto::UninitCodeQuickIdExpired, lonely);
  EXPECT_TRUE(log.WaitFor("1[Q" + lonely + "] wait time out mode=quick quickMode=true"));

  srv->QuickIdTTL = 30s;
  const std::string code = srv->issueQuickId().value().Code;
  Client holder = JoinAndWait(Quick(code, code, 1));
  Client controller = Join(Quick("ctl", code, 0));
  auto toController = ReadControl(controller);
  auto toHolder = ReadControl(holder);
  ASSERT_TRUE(toController && toHolder);
  EXPECT_EQ(toController->at("id").as_string(), code);
  EXPECT_EQ(toHolder->at("id").as_string(), "ctl");
  EXPECT_TRUE(
      log.WaitFor("0[ctl] paired with Q" + code + " clientCount: 2 mode=quick quickMode=true"));
  EXPECT_EQ(srv->quickIdStatus(code), server::core::quickIdStatusUsed);
  Client late = Join(Quick("late", code, 0));
  ExpectUninit(late, proto::UninitCodeQuickIdUsed, code);
}

TEST_F(Sessions, ControllingClientWaitsForAnActiveQuickIdUntilItExpires) {
  Start({.pairTimeoutSec = 60});
  srv->QuickIdTTL = 600ms;
  const std::string code = srv->issueQuickId().value().Code;
  Client c = JoinAndWait(Quick("ctl", code, 0));
  ExpectUninit(c, proto::UninitCodeQuickIdExpired, "ctl");
}

TEST_F(Sessions, BytesSentWhileWaitingReachThePeerFirstInOrder) {
  Start();
  Client a = JoinAndWait(SignedInit("A", "B", 0), "early-");
  std::this_thread::sleep_for(150ms);  // a few probe steps take bytes off the connection
  a.Send("bytes");
  std::this_thread::sleep_for(150ms);
  Client b = Join(SignedInit("B", "A", 1));
  ASSERT_TRUE(ReadControl(b).has_value());
  ASSERT_TRUE(ReadControl(a).has_value());
  a.Send("-later");
  EXPECT_EQ(b.Recv(17), "early-bytes-later");
}

TEST_F(Sessions, AWaitingClientThatLeavesIsNoticedAndSentNothing) {
  Start();
  Client a = JoinAndWait(SignedInit("A", "B", 0));
  a.ShutdownWrite();
  EXPECT_TRUE(log.WaitFor("0[A] disconnected while waiting for pair", 1s));
  auto rest = a.RecvUntilClosed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");
  for (int i = 0; i < 100 && srv->clientCount() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->clientCount(), 0u);
}

// The newcomer's client sends data right behind its init message; the waiter's client must read
// the newcomer's init message first, then that data.
TEST_F(Sessions, EachClientGetsItsPeersMessageBeforeAnyRelayedByte) {
  Start();
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string a = "A" + std::to_string(i);
    const std::string b = "B" + std::to_string(i);
    Client ca = JoinAndWait(SignedInit(a, b, 0));
    Client cb = Join(SignedInit(b, a, 1), "payload-right-behind");
    auto init = ReadControl(ca);
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->at("id").as_string(), b);
    EXPECT_EQ(ca.Recv(20), "payload-right-behind");
    ASSERT_TRUE(ReadControl(cb).has_value());
  }
}

TEST_F(Sessions, HalfCloseEndsTheSessionAndBothConnectionsClose) {
  Start();
  auto [a, b] = Pair();
  a.Send(std::string(1536, 'x'));
  a.ShutdownWrite();
  auto atB = b.RecvUntilClosed();
  ASSERT_TRUE(atB.has_value());
  EXPECT_EQ(*atB, std::string(1536, 'x'));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Complete copying data from 0[A] to 1[B] written: 1.50 KB"));
  EXPECT_TRUE(log.WaitFor(
      "Stop copying data from 1[B] to 0[A] because connection closed written: 0 bytes"));
  for (int i = 0; i < 100 && srv->clientCount() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->clientCount(), 0u);
}

TEST_F(Sessions, AResetEndsBothDirections) {
  Start();
  auto [a, b] = Pair();
  linger l{1, 0};
  ::setsockopt(a.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  a.Close();
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Stop copying data from 0[A] to 1[B] written: 0 bytes error: "));
  EXPECT_TRUE(log.WaitFor("Stop copying data from 1[B] to 0[A] because connection closed"));
}

TEST_F(Sessions, SilenceEndsTheSessionWhileThePeerKeepsSending) {
  Start({.silenceTimeoutSec = 1});
  auto [a, b] = Pair();
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    while (!stop) {
      b.Send("tick");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(
      log.WaitFor("Stop copying data from 0[A] to 1[B] written: 0 bytes error: i/o timeout", 5s));
  EXPECT_TRUE(a.WaitClosed(5s));
  stop = true;
  talker.join();
}

TEST_F(Sessions, APeerThatStopsReadingEndsTheSession) {
  Start({.silenceTimeoutSec = 1});
  Client a = JoinAndWait(SignedInit("A", "B", 0));
  Client b = Client::WithSmallReceiveBuffer(srv->ListenPort(), 4096);
  b.Send(InitFrame(SignedInit("B", "A", 1)));
  ASSERT_TRUE(ReadControl(a).has_value());
  // B keeps talking but never reads: A's bytes pile up until a write to B waits longer than the
  // silence timeout.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(64 << 10, 'f');
    while (!stop)
      a.Send(chunk);
  });
  std::thread talker([&] {
    while (!stop) {
      b.Send("tick");
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(log.WaitFor("Stop copying data from 0[A] to 1[B] written: ", 10s));
  const auto lines = log.Lines();
  for (const auto& l : lines) {
    if (l.find("Stop copying data from 0[A] to 1[B] written: ") != std::string::npos) {
      EXPECT_NE(l.find("error: i/o timeout"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(log.WaitFor("Stop copying data from 1[B] to 0[A] because connection closed"));
  stop = true;
  ::shutdown(a.Fd(), SHUT_RDWR);
  ::shutdown(b.Fd(), SHUT_RDWR);
  flood.join();
  talker.join();
}

// One side sends 8 MB and half-closes while the other keeps sending: the first side's bytes all
// arrive, then end of stream.
TEST_F(Sessions, NoRelayedByteIsLostWhenTheSessionEnds) {
  Start();
  auto [a, b] = Pair();
  const std::string data = RandomBytes(8 << 20, 3);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      b.Send(std::string(512, 'c'));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread sender([&] {
    a.Send(data);
    a.ShutdownWrite();
  });
  std::string got;
  std::optional<std::string> rest;
  std::thread reader([&] { rest = b.RecvUntilClosed(30s); });
  reader.join();
  stop = true;
  chatter.join();
  sender.join();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), data.size());
  EXPECT_TRUE(*rest == data);
}

TEST_F(Sessions, BadFirstFramesNeverDisturbOtherSessions) {
  Start();
  auto good = SignedInit("G", "H", 0);
  auto badSign = good;
  badSign.Sign = std::string(40, 'f');
  const std::string garbage[] = {"\xff\xff",
                                 "\x7f\x7f",
                                 testing_support::RawFrame(R"({"kind":1})"),
                                 testing_support::RawFrame("{oops"),
                                 InitFrame(badSign),
                                 "random garbage bytes"};
  for (int i = 0; i < 1000; ++i) {  // bounded
    Client c(srv->ListenPort());
    c.Send(garbage[i % 6]);
    c.ShutdownWrite();  // nothing more comes: a frame waiting for its payload ends too
    auto got = c.RecvUntilClosed(5s);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, "");
  }
  auto [a, b] = Pair("G", "H");
  a.Send("still works");
  EXPECT_EQ(b.Recv(11), "still works");
}

TEST_F(Sessions, ManyPairsRelayAndEndFromBothSidesAtOnce) {
  Start();
  constexpr int kPairs = 16;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      const std::string a = "pa" + std::to_string(i);
      const std::string b = "pb" + std::to_string(i);
      Client ca(srv->ListenPort());
      ca.Send(InitFrame(SignedInit(a, b, 0)));
      std::this_thread::sleep_for(50ms);
      Client cb(srv->ListenPort());
      cb.Send(InitFrame(SignedInit(b, a, 1)));
      if (!ReadControl(ca) || !ReadControl(cb)) return;
      const std::string data = RandomBytes(256 << 10, static_cast<uint32_t>(i));
      std::thread t([&] {
        ca.Send(data);
        ca.ShutdownWrite();
      });
      cb.Send(data);
      cb.ShutdownWrite();
      auto atA = ca.RecvUntilClosed(20s);
      auto atB = cb.RecvUntilClosed(20s);
      t.join();
      if (atA && atB) ++ok;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), kPairs);
  for (int i = 0; i < 200 && srv->clientCount() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->clientCount(), 0u);
}

TEST_F(Sessions, AWaitingControllerPushesARequestToItsPeer) {
  Start({.packetServer = true});
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
  timeval tv{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(srv->PacketPort());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string hb =
      platform::json::Encode(*proto::NewPacket(proto::PacketHeartBeat, "B", proto::ControlSignKey));
  ::sendto(udp, hb.data(), hb.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  for (int i = 0; i < 300 && !srv->getClientAddr("B"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(srv->getClientAddr("B"));

  Client a = JoinAndWait(SignedInit("A", "B", 0));
  char buf[600];
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  const ssize_t n =
      ::recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ntohs(from.sin_port), srv->PacketPort());
  auto push = proto::NewPacket(proto::PacketControl, "A", proto::ControlSignKey);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), platform::json::Encode(*push));
  EXPECT_TRUE(log.WaitFor("Control request {2 A " + push->Sign + "} is sent to B lastUpdate: "));
  ::close(udp);
}

}  // namespace
