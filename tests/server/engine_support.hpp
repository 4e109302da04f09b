/*
 * Builds test engines with short timings and reads control-protocol replies. MakeEngine forwards
 * EngineOptions to NewServer, fixing the quick-id TTL, tries and cleanup interval at 120, 20 and
 * 30. It then shortens the init-read timeout, the end linger and the pair-wait poll. ReadControl
 * parses one length-prefixed JSON frame from a Client.
 */
#pragma once

// Engine tests: a server built with test timings, control-protocol clients, a controllable clock.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "server/core/server.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/support.hpp"

namespace testing_support {

using server::core::TQServer;

struct EngineOptions {
  int32_t connNumLimit = 100;
  bool packetServer = false;
  int32_t pairTimeoutSec = 60;
  int32_t silenceTimeoutSec = 300;
  bool quickIds = true;
  bool verbose = false;
  std::string fileRelayAddr = "10.0.0.2";
  int32_t fileRelayPort = 2402;
  std::string voiceRelayAddr = "10.0.0.3";
  int32_t voiceRelayPort = 2403;
};

inline std::unique_ptr<TQServer> MakeEngine(const EngineOptions& o = {}) {
  auto s = server::core::NewServer(
      0, o.connNumLimit, o.packetServer, o.pairTimeoutSec, o.silenceTimeoutSec, o.fileRelayAddr,
      o.fileRelayPort, o.voiceRelayAddr, o.voiceRelayPort, o.quickIds, 120, 20, 30, o.verbose);
  s->timings.sessionInitReadTimeout = std::chrono::seconds(5);
  s->timings.sessionEndLinger = std::chrono::milliseconds(300);
  s->timings.pairWaitPollInterval = std::chrono::milliseconds(50);
  return s;
}

using ManualClock = ManualClockFor<server::core::TimePoint>;

// Reads one control frame's JSON, or none when the stream ends or `timeout` passes.
inline std::optional<boost::json::object> ReadControl(Client& c,
                                                      std::chrono::milliseconds timeout = 5000ms) {
  // Control frames start with a two-byte little-endian signed length; a short read means the
  // stream ended or timed out.
  const std::string h = c.Recv(2, timeout);
  if (h.size() != 2) return std::nullopt;
  const auto len =
      static_cast<int16_t>(static_cast<uint8_t>(h[0]) | (static_cast<uint8_t>(h[1]) << 8));
  // A zero or negative length cannot introduce a payload, so it counts as no frame.
  if (len <= 0) return std::nullopt;
  const std::string payload = c.Recv(static_cast<size_t>(len), timeout);
  if (payload.size() != static_cast<size_t>(len)) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  // Valid JSON that is not an object, such as an array, is also treated as no frame.
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

inline std::string InitFrame(const proto::TQSessionInitMsg& m) {
  return RawFrame(platform::json::Encode(m));
}

}  // namespace testing_support
