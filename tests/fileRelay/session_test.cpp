// Data sessions through a running file relay: pairing, refusals, the wait, and the bounded
// transfer with its limit, timeouts and end.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/fileRelay/relay_support.hpp"

namespace {

using namespace std::chrono_literals;
using fileRelay::core::TQFileRelay;
using testing_support::CaptureLog;
using testing_support::Client;
using testing_support::DataInitFrame;
using testing_support::ReadData;
using testing_support::SignedDataInit;

// 2^20 bytes, the "MB" of the relay's logs and limits; for example 10 * kMB = 10485760.
constexpr int64_t kMB = 1048576;

// Seeded pseudo-random bytes, so received data can be compared byte for byte with what was sent,
// and each seed gives a different stream.
std::string Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

class DataSessions : public ::testing::Test {
 protected:
  void Start(int32_t fileSizeLimit = 10, int32_t pairTimeoutSec = 30) {
    relay = testing_support::MakeRelay(fileSizeLimit, pairTimeoutSec);
    ASSERT_FALSE(relay->Start());
  }
  void TearDown() override {
    if (relay) relay->Stop();
  }
  // The init frame and any extra bytes go out in one Send, with no wait for the relay to register
  // the client.
  Client Join(const proto::TQDataSessionInitMsg& m, const std::string& extra = "") {
    Client c(relay->ListenPort());
    c.Send(DataInitFrame(m) + extra);
    return c;
  }
  // Counting log lines rather than searching them matters because earlier waits already logged
  // this text. Returning only after one more such line means the relay holds this client as
  // waiting.
  Client JoinAndWait(const proto::TQDataSessionInitMsg& m, const std::string& extra = "") {
    const size_t before = log.Count("is waiting for");
    Client c = Join(m, extra);
    EXPECT_TRUE(log.WaitForCount("is waiting for", before + 1));
    return c;
  }
  // A refusal is a kind-100 frame carrying the code and the refused id, after which the relay
  // closes the connection.
  void ExpectUninit(Client& c, int32_t code, const std::string& id) {
    auto f = ReadData(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, 100);
    EXPECT_EQ(f->json.at("code").as_int64(), code);
    EXPECT_EQ(f->json.at("id").as_string(), id);
    EXPECT_TRUE(c.WaitClosed());
  }
  // A (role 0) is waiting before B (role 1) joins, and both init messages are consumed, so later
  // reads see only relayed bytes.
  std::pair<Client, Client> Pair() {
    Client a = JoinAndWait(SignedDataInit("A", "B", 0));
    Client b = Join(SignedDataInit("B", "A", 1));
    EXPECT_TRUE(ReadData(b).has_value());
    EXPECT_TRUE(ReadData(a).has_value());
    return {std::move(a), std::move(b)};
  }

  CaptureLog log;
  std::unique_ptr<TQFileRelay> relay;
};

TEST_F(DataSessions, PairedClientsGetEachOthersMessageWithTheRelaysLimit) {
  Start(10);
  auto a = SignedDataInit("A", "B", 0);
  // The client asks for 99, but both peers are told the relay's own limit of 10.
  a.FileSizeLimit = 99;
  Client ca = JoinAndWait(a);
  EXPECT_TRUE(log.WaitFor("0[A] is waiting for B clientCount: 1"));
  Client cb = Join(SignedDataInit("B", "A", 1));
  auto toB = ReadData(cb);
  auto toA = ReadData(ca);
  ASSERT_TRUE(toA && toB);
  EXPECT_EQ(toB->kind, 0);
  EXPECT_EQ(toB->json.at("id").as_string(), "A");
  EXPECT_EQ(toB->json.at("fileSizeLimit").as_int64(), 10);
  EXPECT_EQ(toA->json.at("id").as_string(), "B");
  EXPECT_EQ(toA->json.at("fileSizeLimit").as_int64(), 10);
  // B's signature is passed on to A unchanged.
  EXPECT_EQ(toA->json.at("sign").as_string(), SignedDataInit("B", "A", 1).Sign);
  EXPECT_TRUE(log.WaitFor("1[B] paired with A clientCount: 2"));
  EXPECT_TRUE(log.WaitFor("0[A] paired with B"));
}

TEST_F(DataSessions, RefusalsAndTimeouts) {
  // A pair timeout of 1 s keeps the waits in this test short.
  Start(10, 1);
  Client a = JoinAndWait(SignedDataInit("A", "B", 0));
  // A second client with an id that is already waiting is refused with that id.
  Client dup = Join(SignedDataInit("A", "X", 0));
  ExpectUninit(dup, proto::UninitCodeIdAlreadyExist, "A");
  EXPECT_TRUE(log.WaitFor("0[A] pair failed error: 2 id: A"));
  // A peer that names a waiting id which expects someone else is refused with the waiting id, not
  // its own.
  Client conflict = Join(SignedDataInit("C", "A", 1));  // A waits for B, not C
  ExpectUninit(conflict, proto::UninitCodeIdAlreadyExist, "A");
  // Two clients of the same role never meet.
  Client same = JoinAndWait(SignedDataInit("B", "A", 0));
  // A and the same-role B each time out after the 1 s pair timeout.
  ExpectUninit(a, proto::UninitCodePairTimeout, "A");
  ExpectUninit(same, proto::UninitCodePairTimeout, "B");
  EXPECT_TRUE(log.WaitFor("0[A] wait time out"));
}

TEST_F(DataSessions, StopSendsCodeZeroAtOnce) {
  Start();
  Client a = JoinAndWait(SignedDataInit("A", "B", 0));
  const auto start = std::chrono::steady_clock::now();
  // The waiting client gets code Normal at once, not after the 30 s pair timeout.
  relay->Stop();
  ExpectUninit(a, proto::UninitCodeNormal, "A");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(DataSessions, BadInitMessagesCloseOnlyThatConnection) {
  Start();
  auto badSign = SignedDataInit("A", "B", 0);
  badSign.Sign = std::string(40, 'e');
  // The length goes into bytes 0–3 least significant first, and the kind bytes 4–5 stay zero; -1
  // becomes 0xFFFFFFFF and is logged as -1.
  auto header = [](int32_t len) {
    std::string h(6, '\0');
    for (int i = 0; i < 4; ++i)
      h[i] = static_cast<char>((static_cast<uint32_t>(len) >> (8 * i)) & 0xFF);
    return h;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"length 0", header(0), "len = 0"},
      {"length -1", header(-1), "len = -1"},
      {"length 10485761", header(10485761), "len = 10485761"},
      {"invalid JSON", proto::EncodeDataMessage("{nope", 0).value(), "json: "},
      {"bad signature", DataInitFrame(badSign),
       "Invalid data transfer init msg &{A B 0 windows 3 "},
      {"garbage", "\x01\x02\x03", "EOF"},
  };
  // Every bad start ends with the relay closing the connection without sending any reply. Three
  // bytes of garbage are shorter than a header, so the read meets end of stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(relay->ListenPort());
    cl.Send(c.bytes);
    cl.ShutdownWrite();
    auto got = cl.RecvUntilClosed();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(log.WaitFor(c.logged));
  }
  // One read-failure line is logged per case.
  EXPECT_GE(log.Count("Failed to read data transfer init msg addr: 127.0.0.1:"), 6u);
  // Any frame kind carrying a valid init message is accepted.
  Client a = Join(SignedDataInit("K", "L", 0));
  auto frame = DataInitFrame(SignedDataInit("L", "K", 1));
  // Byte 4 is the frame kind; overwriting it still lets the relay pair B with A.
  frame[4] = 7;
  Client b(relay->ListenPort());
  b.Send(frame);
  EXPECT_TRUE(ReadData(a).has_value());
  EXPECT_TRUE(ReadData(b).has_value());
}

TEST_F(DataSessions, BytesSentWhileWaitingFollowTheInitMessage) {
  Start();
  Client a = JoinAndWait(SignedDataInit("A", "B", 0), "early-");
  // The pause makes "bytes" arrive as its own segment while A is already waiting.
  std::this_thread::sleep_for(150ms);
  a.Send("bytes");
  Client b = Join(SignedDataInit("B", "A", 1), "from-b");
  auto init = ReadData(b);
  ASSERT_TRUE(init.has_value());
  // Bytes sent with the init frame and later during the wait both reach B, in order, after the
  // init message.
  EXPECT_EQ(b.Recv(11), "early-bytes");
  // The waiter reads the newcomer's init message first, then what it sent right behind it.
  ASSERT_TRUE(ReadData(a).has_value());
  EXPECT_EQ(a.Recv(6), "from-b");
}

// 15 MB towards a 10 MB limit while the receiver keeps sending small messages: exactly the limit
// arrives, then end of stream; no byte of the tail is lost to a reset.
TEST_F(DataSessions, LimitCutsExactlyAndNothingRelayedIsLost) {
  // The small "ack" messages keep the B-to-A direction busy, so the cut of A-to-B is caused by the
  // limit alone.
  Start(10);
  auto [a, b] = Pair();
  const std::string data = Pattern(15 * kMB, 1);
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      b.Send("ack");
      std::this_thread::sleep_for(2ms);
    }
  });
  // Sending 15 MB blocks once the relay stops reading, so it runs on its own thread.
  std::thread sender([&] { a.Send(data); });
  auto got = b.RecvUntilClosed(30s);
  stop = true;
  chatter.join();
  ::shutdown(a.Fd(), SHUT_RDWR);
  sender.join();
  ASSERT_TRUE(got.has_value());
  // Exactly 10 * kMB = 10485760 bytes arrive, and they match the start of what was sent.
  ASSERT_EQ(got->size(), static_cast<size_t>(10 * kMB));
  EXPECT_TRUE(*got == data.substr(0, 10 * kMB));
  EXPECT_TRUE(log.WaitFor(
      "Stop copying data from 0[A] to 1[B] at configured file size limit: 10MB written: 10.00 MB"));
  EXPECT_TRUE(log.WaitFor("Stop copying data from 1[B] to 0[A] because connection closed"));
}

TEST_F(DataSessions, ASourceOfExactlyTheLimitIsReportedAtTheLimit) {
  // With a 1 MB limit, a source of exactly 1 MB is reported as reaching the limit rather than as
  // complete.
  Start(1);
  auto [a, b] = Pair();
  a.Send(Pattern(kMB, 2));
  a.ShutdownWrite();
  auto got = b.RecvUntilClosed(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), static_cast<size_t>(kMB));
  EXPECT_TRUE(log.WaitFor("at configured file size limit: 1MB written: 1.00 MB"));
}

TEST_F(DataSessions, WithoutALimitALargeStreamArrivesWhole) {
  // A limit of 0 means no limit at all.
  Start(0);
  auto [a, b] = Pair();
  const std::string data = Pattern(50 * kMB, 3);
  // The receiver must drain while 50 MB is sent, so the send runs on a thread.
  std::thread sender([&] {
    a.Send(data);
    a.ShutdownWrite();
  });
  auto got = b.RecvUntilClosed(60s);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(log.WaitFor("Complete copying data from 0[A] to 1[B] written: 50.00 MB"));
}

TEST_F(DataSessions, AnEmptyDirectionCompletesWithZeroBytes) {
  Start();
  auto [a, b] = Pair();
  // Closing A's write side straight after pairing ends A-to-B with zero bytes, and B then sees the
  // close.
  a.ShutdownWrite();
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Complete copying data from 0[A] to 1[B] written: 0 bytes"));
}

TEST_F(DataSessions, AnIdlePauseEndsTheDirection) {
  Start();
  // The timeout is set on the running relay before the pair forms, and this session uses it.
  relay->TransferIdleTimeout = 300ms;
  auto [a, b] = Pair();
  std::atomic<bool> stop{false};
  std::thread talker([&] {  // B keeps its own direction busy, so A's pause is what ends it
    while (!stop) {
      b.Send("t");
      std::this_thread::sleep_for(50ms);
    }
  });
  a.Send("part");
  EXPECT_EQ(b.Recv(4), "part");
  // After "part", A's 300 ms of silence ends its direction, and the session then closes B as well.
  EXPECT_TRUE(
      log.WaitFor("Stop copying data from 0[A] to 1[B] written: 4 Bytes error: i/o timeout"));
  stop = true;
  talker.join();
  EXPECT_TRUE(b.WaitClosed());
}

TEST_F(DataSessions, ASteadyStreamIsCutAtTheMaximumDuration) {
  Start(0);
  // The feeder sends 1 KiB every 5 ms, so the idle timeout never fires and the 500 ms duration cap
  // is what ends the session.
  relay->TransferMaxDuration = 500ms;
  auto [a, b] = Pair();
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      a.Send(std::string(1024, 's'));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread drainer([&] { b.RecvUntilClosed(10s); });
  const auto start = std::chrono::steady_clock::now();
  // Each direction is capped; whichever reaches its deadline first ends the session.
  EXPECT_TRUE(log.WaitFor("error: i/o timeout", 5s));
  // The cut must come within 3 s, far earlier than the 10 s drain.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(log.WaitFor("Stop copying data from 0[A] to 1[B] ", 5s));
  stop = true;
  ::shutdown(a.Fd(), SHUT_RDWR);
  feeder.join();
  drainer.join();
}

TEST_F(DataSessions, AReceiverThatNeverReadsEndsTheSenderAfterTheIdleTimeout) {
  Start(0);
  relay->TransferIdleTimeout = 500ms;
  Client a = JoinAndWait(SignedDataInit("A", "B", 0));
  // B's 4096-byte receive buffer and its never reading make the relay's writes to B stall while A
  // floods 64 KiB chunks.
  Client b = Client::WithSmallReceiveBuffer(relay->ListenPort(), 4096);
  b.Send(DataInitFrame(SignedDataInit("B", "A", 1)));
  ASSERT_TRUE(ReadData(a).has_value());
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(64 << 10, 'f');
    while (!stop)
      a.Send(chunk);
  });
  std::thread talker([&] {  // B talks, so its own direction does not go idle first
    while (!stop) {
      b.Send("t");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(log.WaitFor("Stop copying data from 0[A] to 1[B] written: ", 10s));
  // Every A-to-B stop line must come from the idle timeout, not from any other error.
  for (const auto& l : log.Lines()) {
    if (l.find("from 0[A] to 1[B] written: ") != std::string::npos) {
      EXPECT_NE(l.find("error: i/o timeout"), std::string::npos) << l;
    }
  }
  stop = true;
  ::shutdown(a.Fd(), SHUT_RDWR);
  ::shutdown(b.Fd(), SHUT_RDWR);
  flood.join();
  talker.join();
}

TEST_F(DataSessions, ManyConcurrentTransfersEndingFromBothSides) {
  // Each direction carries 256 KiB, below the 1 MB limit, so each transfer ends from both sides by
  // end of stream rather than by the limit.
  Start(1);
  constexpr int kPairs = 12;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      const std::string a = "fa" + std::to_string(i);
      const std::string b = "fb" + std::to_string(i);
      Client ca(relay->ListenPort());
      ca.Send(DataInitFrame(SignedDataInit(a, b, 0)));
      // The 50 ms pause lets A be waiting before B joins.
      std::this_thread::sleep_for(50ms);
      Client cb(relay->ListenPort());
      cb.Send(DataInitFrame(SignedDataInit(b, a, 1)));
      // An early return leaves this pair uncounted, which the final check then reports.
      if (!ReadData(ca) || !ReadData(cb)) return;
      const std::string data = Pattern(256 << 10, static_cast<uint32_t>(i));
      // Both sides send at once, so A's send runs on its own thread so that neither side blocks
      // the other.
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
  // The relay's client count can fall to zero only some time after the streams close, so this
  // polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && relay->clientCount() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay->clientCount(), 0u);
}

TEST(FileRelayPairing, CleanupDropsOnlyStaleWaitingRecords) {
  auto r = testing_support::MakeRelay(10, 30);
  testing_support::ManualClockFor<fileRelay::core::TimePoint> clock;
  r->clock = [&] { return clock.Now(); };
  boost::asio::io_context ctx;
  // pairClient is called directly, with no connection and an executor whose io_context never runs.
  // A and B pair with each other, while W stays waiting.
  ASSERT_FALSE(r->pairClient(SignedDataInit("A", "B", 0), nullptr, ctx.get_executor()).error);
  ASSERT_FALSE(r->pairClient(SignedDataInit("B", "A", 1), nullptr, ctx.get_executor()).error);
  ASSERT_FALSE(r->pairClient(SignedDataInit("W", "Z", 0), nullptr, ctx.get_executor()).error);
  clock.Advance(30s);
  // At exactly the 30 s pair timeout nothing is dropped; 1 ns later only W's record goes, and the
  // paired A and B still count as 2 clients.
  EXPECT_EQ(r->cleanupWaitingPairs(clock.Now()), 0);
  clock.Advance(1ns);
  EXPECT_EQ(r->cleanupWaitingPairs(clock.Now()), 1);
  EXPECT_EQ(r->clientCount(), 2u);
}

}  // namespace
