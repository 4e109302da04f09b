#pragma once

// The data channel of the file relay: a 4-byte little-endian length, a 2-byte kind, then one
// compact JSON object (no "kind" key inside). Bytes and JSON only, no sockets.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace proto {

using platform::Result;

inline constexpr int MaxDataMsgLength = 10 * 1048576;

struct TQDataSessionInitMsg {
  std::string Id;
  std::string OtherId;
  int32_t Role = 0;
  std::string OS;
  int32_t Version = 0;
  std::string Sign;
  int32_t FileSizeLimit = 0;  // MB; set by the relay to its own limit when it forwards the message

  static constexpr auto JsonFields() {
    using M = TQDataSessionInitMsg;
    namespace json = platform::json;
    return std::tuple{json::Bind("id", &M::Id),
                      json::Bind("otherId", &M::OtherId),
                      json::Bind("role", &M::Role),
                      json::Bind("os", &M::OS),
                      json::Bind("version", &M::Version),
                      json::Bind("sign", &M::Sign),
                      json::Bind("fileSizeLimit", &M::FileSizeLimit)};
  }

  // Covers Id, OtherId, the key, OS and Role; Version and FileSizeLimit are not covered.
  std::string MakeSign(std::string_view key) const;
  bool IsValid(std::string_view key) const;
};

struct TQDataSessionUninitMsg {
  std::string Id;
  int32_t Code = 0;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return std::tuple{json::Bind("id", &TQDataSessionUninitMsg::Id),
                      json::Bind("code", &TQDataSessionUninitMsg::Code)};
  }
};

// One data frame: length, kind, payload. An empty payload or one over 10485760 bytes is refused.
Result<std::string> EncodeDataMessage(std::string_view payload, int16_t kind);

// The payload length announced by a 4-byte data frame header, refused outside 1..10485760.
Result<size_t> DecodeDataMessageLength(const char header[4]);

// The kind in the 2 bytes after the length.
int16_t DecodeDataMessageKind(const char kind[2]);

// Decodes and validates an init message; the frame's kind is not looked at.
Result<TQDataSessionInitMsg> ParseDataSessionInitMsg(std::string_view payload,
                                                     std::string_view key);

Result<std::string> EncodeDataSessionInitMsg(const TQDataSessionInitMsg& msg);
Result<std::string> EncodeDataSessionUninitMsg(const TQDataSessionUninitMsg& msg);

}  // namespace proto
