#pragma once

// Audio relay tests: loopback UDP clients, signed control datagrams as a genuine client builds
// them, an engine built with short timings and a clock that tests move by hand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tests/support/support.hpp"
#include "voiceRelay/core/voice_relay.hpp"

namespace testing_support {

using namespace std::chrono_literals;
using voiceRelay::core::AudioCtrlMsg;

// A UDP client bound to a free loopback port, IPv4 (127.0.0.1) or IPv6 (::1).
class UdpClient {
 public:
  explicit UdpClient(bool v6 = false) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  uint16_t Port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  // The text the relay keys and logs this client by.
  std::string Addr() const { return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(Port()); }

  void SendTo(uint16_t port, std::string_view bytes) const {
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
  }

  // Sends `count` copies of `bytes` with one system call (IPv4 only), faster than the relay can
  // forward them one by one.
  void SendBurst(uint16_t port, std::string_view bytes, size_t count) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<mmsghdr> msgs(count);
    for (auto& m : msgs) {
      m.msg_hdr.msg_name = &a;
      m.msg_hdr.msg_namelen = sizeof(a);
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
  }

  // The next datagram, whole (up to 64 KiB), or nothing once `timeout` has passed.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = 5000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  bool v6_;
  int fd_;
};

inline AudioCtrlMsg SignedMsg(int32_t kind, std::string id, std::string otherId, int32_t role,
                              int32_t audioBitrate = 0, std::string_view key = proto::DataSignKey) {
  AudioCtrlMsg m;
  m.Kind = kind;
  m.Id = std::move(id);
  m.OtherId = std::move(otherId);
  m.Role = role;
  m.OS = "android";
  m.Version = 5;
  m.AudioBitrate = audioBitrate;
  m.Sign = m.MakeSign(key);
  return m;
}

inline std::string Datagram(const AudioCtrlMsg& m) {
  return "TQAU" + platform::json::Encode(m);
}

inline std::string Init(std::string id, std::string otherId, int32_t role,
                        int32_t audioBitrate = 0) {
  return Datagram(
      SignedMsg(voiceRelay::core::kindInit, std::move(id), std::move(otherId), role, audioBitrate));
}
inline std::string Ping(std::string id, std::string otherId, int32_t role) {
  return Datagram(SignedMsg(voiceRelay::core::kindPing, std::move(id), std::move(otherId), role));
}
inline std::string Uninit(std::string id, std::string otherId, int32_t role) {
  return Datagram(SignedMsg(voiceRelay::core::kindUninit, std::move(id), std::move(otherId), role));
}

// The reply a client received, decoded; nothing when it is not a control datagram.
inline std::optional<AudioCtrlMsg> Reply(const std::optional<std::string>& datagram) {
  if (!datagram || !voiceRelay::core::isControlPacket(*datagram)) return std::nullopt;
  AudioCtrlMsg m;
  if (platform::json::Decode(std::string_view(*datagram).substr(4), m)) return std::nullopt;
  return m;
}

// A clock that tests move by hand.
struct ManualClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  voiceRelay::core::TimePoint Now() const {
    return voiceRelay::core::TimePoint(std::chrono::nanoseconds(ns.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

struct EngineOptions {
  int32_t connNumLimit = 100;
  int32_t pairTimeoutSec = 30;
  int32_t audioBitrate = 96000;
  // Long by default, so that only tests about cleanup see a tick.
  std::chrono::nanoseconds cleanupInterval = std::chrono::hours(1);
};

// A running engine on a free loopback port, its log captured and its clock in the test's hands.
class VoiceRelayTest : public ::testing::Test {
 protected:
  void Start(const EngineOptions& o = {}) {
    srv = voiceRelay::core::NewServer(0, o.connNumLimit, o.pairTimeoutSec, o.audioBitrate);
    srv->clock = [c = &clk] { return c->Now(); };
    srv->timings.cleanupInterval = o.cleanupInterval;
    ASSERT_FALSE(srv->Start());
    port = srv->ListenPort();
    ASSERT_TRUE(log.WaitFor("Audio server is listening to [::]:" + std::to_string(port)));
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }

  // Returns once every datagram sent before it has been handled: the read loop handles them in
  // the order they arrived, and this one leaves a log line.
  void Sync() {
    const std::string id = "sync-" + std::to_string(++syncs);
    UdpClient c;
    c.SendTo(port, R"(TQAU{"kind":2,"id":")" + id + R"("})");
    ASSERT_TRUE(log.WaitFor("Audio ping invalid addr=" + c.Addr() + " id=" + id + "\n"));
  }

  // Registers `a` as role 0 and `b` as role 1, naming each other, and takes both
  // acknowledgements.
  void Pair(const UdpClient& a, const std::string& aId, const UdpClient& b,
            const std::string& bId) {
    a.SendTo(port, Init(aId, bId, 0));
    b.SendTo(port, Init(bId, aId, 1));
    const auto ackA = Reply(a.Recv());
    const auto ackB = Reply(b.Recv());
    ASSERT_TRUE(ackA && ackA->Kind == voiceRelay::core::kindAck);
    ASSERT_TRUE(ackB && ackB->Kind == voiceRelay::core::kindAck);
    // Logged after the acknowledgements went out.
    ASSERT_TRUE(log.WaitFor("Audio paired 1-" + bId + " <-> 0-" + aId + " bitrate="));
  }

  CaptureLog log;
  ManualClock clk;
  std::unique_ptr<voiceRelay::core::TQVoiceRelay> srv;
  uint16_t port = 0;
  int syncs = 0;
};

}  // namespace testing_support
