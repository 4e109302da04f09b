/*
 * Tests the UDP packet server and the client-address registry it fills. Udp is a loopback datagram
 * socket, Heartbeat builds a packet signed with the control key, and the fixture starts an engine
 * with the packet server on and waits for its ready line. Heartbeats register or refresh an id's
 * address, a new source port replaces the old one, and a full registry evicts its oldest entry.
 * Malformed or invalid datagrams are logged and dropped without stopping the receiver. The
 * registry's capacity and TTL follow the connection limit and the timeouts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "proto/sign.hpp"
#include "tests/server/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CaptureLog;

// A UDP client on loopback.
class Udp {
 public:
  Udp() {
    // Bound to loopback port 0 so the OS picks a port, which Port reads back; the two-second
    // receive timeout makes Recv return nullopt instead of blocking.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Udp() { ::close(fd_); }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::optional<std::string> Recv() const {
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // A timeout or error yields nullopt; longer datagrams are cut to the buffer by recv.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

std::string Heartbeat(const std::string& id, int32_t kind = proto::PacketHeartBeat) {
  return platform::json::Encode(*proto::NewPacket(kind, id, proto::ControlSignKey));
}

class PacketServer : public ::testing::Test {
 protected:
  void Start(testing_support::EngineOptions o = {}) {
    o.packetServer = true;
    srv = testing_support::MakeEngine(o);
    ASSERT_FALSE(srv->Start());
    ASSERT_TRUE(log.WaitFor("Server is ready to receive packets on [::]:" +
                            std::to_string(srv->PacketPort())));
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }
  // Waits until the registry holds an address for `id` with the given port.
  bool WaitRegistered(const std::string& id, uint16_t port) {
    // Polls for up to 3 s (300 × 10 ms), because the receiver registers addresses asynchronously.
    for (int i = 0; i < 300; ++i) {
      auto a = srv->getClientAddr(id);
      if (a && a->Addr.port() == port) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  CaptureLog log;
  std::unique_ptr<server::core::TQServer> srv;
};

TEST_F(PacketServer, HeartbeatRegistersRefreshesAndFollowsANewPort) {
  Start({.verbose = true});
  Udp first;
  first.SendTo(srv->PacketPort(), Heartbeat("client-1"));
  ASSERT_TRUE(WaitRegistered("client-1", first.Port()));
  EXPECT_TRUE(log.WaitFor("Client address saved id: client-1 addr: 127.0.0.1:" +
                          std::to_string(first.Port())));
  // Time is the registration time and is used below to detect a refresh.
  const auto firstTime = srv->getClientAddr("client-1")->Time;

  first.SendTo(srv->PacketPort(), Heartbeat("client-1"));  // refresh: no new line
  // Waits until the refresh has moved Time forward.
  for (int i = 0; i < 300 && srv->getClientAddr("client-1")->Time == firstTime; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(srv->getClientAddr("client-1")->Time, firstTime);
  EXPECT_EQ(log.Count("Client address saved id: client-1"), 1u);

  Udp moved;
  // A new socket means a new source port; the entry follows it and is logged again.
  moved.SendTo(srv->PacketPort(), Heartbeat("client-1"));
  ASSERT_TRUE(WaitRegistered("client-1", moved.Port()));
  EXPECT_TRUE(log.WaitForCount("Client address saved id: client-1", 2));
}

TEST_F(PacketServer, AtCapacityANewIdEvictsExactlyTheOldest) {
  Start({.connNumLimit = 16});  // capacity 128
  Udp u;
  // Saved in order with default addresses, so id0 is the oldest.
  for (int i = 0; i < 128; ++i)
    srv->saveClientAddr("id" + std::to_string(i), {});
  EXPECT_FALSE(srv->getClientAddr("").has_value());
  u.SendTo(srv->PacketPort(), Heartbeat("newcomer"));
  ASSERT_TRUE(WaitRegistered("newcomer", u.Port()));
  EXPECT_TRUE(log.WaitFor("Client address map reached capacity, evicted oldest entries: 1"));
  // Only one entry makes room: id0 is gone, while id1 and id127 remain.
  EXPECT_FALSE(srv->getClientAddr("id0"));
  EXPECT_TRUE(srv->getClientAddr("id1"));
  EXPECT_TRUE(srv->getClientAddr("id127"));
}

TEST_F(PacketServer, BadDatagramsAreLoggedAndDropped) {
  Start();
  Udp u;
  const std::string port = std::to_string(u.Port());
  std::string big = Heartbeat("x");
  // The pad goes before the closing brace and makes the datagram longer than the receiver keeps.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(600, 'p') + "\"");
  u.SendTo(srv->PacketPort(), big);  // cut to 512 bytes: no longer JSON
  EXPECT_TRUE(log.WaitFor("Failed to parse packet from 127.0.0.1:" + port + " error: "));
  // This parses but carries a wrong signature, so it is logged as invalid.
  u.SendTo(srv->PacketPort(), R"({"kind":1,"content":"x","sign":"00000000"})");
  EXPECT_TRUE(log.WaitFor("Invalid packet from 127.0.0.1:" + port));
  u.SendTo(srv->PacketPort(), Heartbeat("pushed", proto::PacketControl));  // valid, ignored
  // Registration of "after" shows the earlier datagrams were handled first; the control packet
  // leaves no entry and no invalid line.
  u.SendTo(srv->PacketPort(), Heartbeat("after"));
  ASSERT_TRUE(WaitRegistered("after", u.Port()));
  EXPECT_FALSE(srv->getClientAddr("pushed"));
  EXPECT_EQ(log.Count("Invalid packet"), 1u);
}

TEST_F(PacketServer, RandomDatagramsNeverStopTheReceiver) {
  Start();
  Udp u;
  // The fixed seed keeps the datagram sequence the same on every run.
  std::mt19937 rng(7);
  const std::string valid = Heartbeat("fuzz");
  for (int i = 0; i < 2000; ++i) {  // bounded
    std::string d;
    switch (i % 4) {
      case 0:  // random bytes
        d.resize(rng() % 700);
        for (char& c : d)
          c = static_cast<char>(rng());
        break;
      case 1:  // a valid packet with a few bytes flipped
        d = valid;
        for (int k = 0; k < 3; ++k)
          d[rng() % d.size()] = static_cast<char>(rng());
        break;
      case 2:  // a valid packet cut short
        d = valid.substr(0, rng() % valid.size());
        break;
      default:  // JSON of the wrong shapes
        // The last shape has the right keys but an empty signature.
        d = std::vector<std::string>{"null",
                                     "[]",
                                     "{\"kind\":\"1\"}",
                                     "{\"kind\":1e99}",
                                     "{}",
                                     "{\"kind\":1,\"content\":\"\",\"sign\":\"\"}"}[rng() % 6];
    }
    u.SendTo(srv->PacketPort(), d);
    if (i % 50 == 49) {
      // Bursts of 50 fit the socket's buffer; after each the receiver still registers clients.
      const std::string id = "alive" + std::to_string(i);
      u.SendTo(srv->PacketPort(), Heartbeat(id));
      ASSERT_TRUE(WaitRegistered(id, u.Port()));
    }
  }
}

TEST_F(PacketServer, StopEndsTheReceiverWithOneLine) {
  Start();
  srv->Stop();
  // Stop makes the pending read fail, and exactly one such line shows the receiver ends rather
  // than retrying.
  EXPECT_EQ(log.Count("Failed to read packet error: "), 1u);
  EXPECT_TRUE(log.WaitFor("Server stopped"));
  srv.reset();
}

TEST(ClientAddrRegistry, CapacityAndStaleness) {
  struct Case {
    int32_t connNumLimit;
    int capacity;
  } caps[] = {{0, 128}, {16, 128}, {50, 400}, {1000, 8000}, {1024, 8192}, {10000, 8192}};
  for (const Case& c : caps) {
    auto s = testing_support::MakeEngine({.connNumLimit = c.connNumLimit});
    EXPECT_EQ(s->clientAddrCapacity(), c.capacity) << c.connNumLimit;
  }
  struct Ttl {
    int32_t pair;
    int32_t silence;
    std::chrono::seconds ttl;
  } ttls[] = {{60, 300, 600s}, {60, 0, 120s}, {10, 30, 120s}, {180, 900, 1800s}};
  for (const Ttl& t : ttls) {
    auto s =
        testing_support::MakeEngine({.pairTimeoutSec = t.pair, .silenceTimeoutSec = t.silence});
    EXPECT_EQ(s->clientAddrTTL(), t.ttl);
    testing_support::ManualClock clock;
    s->clock = [&] { return clock.Now(); };
    s->saveClientAddr("a", {});
    s->saveClientAddr("b", {});
    // At exactly the TTL an entry is still fresh; one nanosecond later lookups miss it.
    clock.Advance(t.ttl);
    EXPECT_TRUE(s->getClientAddr("a"));  // exactly the age: not stale yet
    clock.Advance(1ns);
    EXPECT_FALSE(s->getClientAddr("a"));
    EXPECT_EQ(s->cleanupClientAddrs(clock.Now()), (std::pair<int, int>{1, 0}));
  }
}

}  // namespace
