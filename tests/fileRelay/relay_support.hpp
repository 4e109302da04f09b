/*
 * Builds file relays with short test timings and reads the relay's framed JSON replies from a test
 * client. MakeRelay's relay is started by the caller, and ReadData is then used on connections to
 * relay->ListenPort().
 */
#pragma once

// File relay tests: an engine with test timings and data-channel clients.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "fileRelay/core/file_relay.hpp"
#include "proto/data.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/support.hpp"

namespace testing_support {

inline std::unique_ptr<fileRelay::core::TQFileRelay> MakeRelay(int32_t fileSizeLimit = 10,
                                                               int32_t pairTimeoutSec = 30) {
  // Port 0 lets the system pick a free port, which tests read back with ListenPort().
  auto r = fileRelay::core::NewServer(0, 100, pairTimeoutSec, fileSizeLimit, 60, 1800);
  r->timings.initMsgReadTimeout = std::chrono::seconds(5);
  r->timings.sessionEndLinger = std::chrono::milliseconds(300);
  r->timings.pairWaitPollInterval = std::chrono::milliseconds(50);
  return r;
}

inline std::string DataInitFrame(const proto::TQDataSessionInitMsg& m) {
  return proto::EncodeDataSessionInitMsg(m).value();
}

// A data frame's kind and JSON, or none when the stream ends or `timeout` passes.
struct DataFrame {
  int kind = 0;
  boost::json::object json;
};

// A frame is a 6-byte header, with the payload length decoded from it and the kind read from byte
// 4, followed by that many bytes of JSON. A short read, a bad length, or a payload that is not a
// JSON object all give nullopt.
inline std::optional<DataFrame> ReadData(Client& c, std::chrono::milliseconds timeout = 5000ms) {
  const std::string h = c.Recv(6, timeout);
  if (h.size() != 6) return std::nullopt;
  const auto decoded = proto::DecodeDataMessageLength(h.data());
  if (!decoded) return std::nullopt;
  const size_t len = *decoded;
  const std::string payload = c.Recv(len, timeout);
  if (payload.size() != len) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return DataFrame{proto::DecodeDataMessageKind(h.data() + 4), v.as_object()};
}

}  // namespace testing_support
