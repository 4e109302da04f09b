/*
 * Builds and reads the file relay's data frames, which carry a 4-byte little-endian length, a
 * 2-byte kind and the JSON payload. The init message is signed and checked the same way as on the
 * control channel, with a key supplied by the caller.
 */
#include "proto/data.hpp"

#include <fmt/format.h>

#include "proto/control.hpp"
#include "proto/sign.hpp"

namespace proto {

std::string TQDataSessionInitMsg::MakeSign(std::string_view key) const {
  // Uses the same field order as TQSessionInitMsg::MakeSign, so only the key passed in tells the
  // two signatures apart.
  return Sha1Hex(fmt::format("{}{}{}{}{}", Id, OtherId, key, OS, Role));
}

bool TQDataSessionInitMsg::IsValid(std::string_view key) const {
  // There is no kind check here: the kind travels in the frame header, not in the JSON.
  return !Id.empty() && !OtherId.empty() && !OS.empty() && !Sign.empty() &&
         (Role == RoleControl || Role == RoleControlled) && Sign == MakeSign(key);
}

Result<std::string> EncodeDataMessage(std::string_view payload, int16_t kind) {
  if (payload.empty()) return platform::Error::Invalid("proto.EncodeDataMessage Empty message");
  if (payload.size() > MaxDataMsgLength) {
    return platform::Error::Invalid(
        fmt::format("proto.EncodeDataMessage message length must be <= {}", MaxDataMsgLength));
  }
  const auto len = static_cast<uint32_t>(payload.size());
  // The cast keeps the bit pattern: kind 100 is written as 0x64 0x00, and kind -1 as 0xFF 0xFF.
  const auto k = static_cast<uint16_t>(kind);
  std::string frame;
  frame.reserve(6 + payload.size());
  for (int i = 0; i < 4; ++i)
    frame.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  frame.push_back(static_cast<char>(k & 0xFF));
  frame.push_back(static_cast<char>(k >> 8));
  frame.append(payload);
  return frame;
}

Result<size_t> DecodeDataMessageLength(const char header[4]) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i)
    u |= static_cast<uint32_t>(static_cast<uint8_t>(header[i])) << (8 * i);
  // Bytes 00 00 A0 00 give 10485760, the largest length accepted; any header with the top bit of
  // its last byte set turns negative here and fails the lower bound.
  const auto len = static_cast<int32_t>(u);
  if (len < MinMsgLength || len > MaxDataMsgLength) {
    return platform::Error::Invalid(
        fmt::format("proto.DecodeDataMessage message length must be between {} and {} len = {}",
                    MinMsgLength, MaxDataMsgLength, len));
  }
  return static_cast<size_t>(len);
}

int16_t DecodeDataMessageKind(const char kind[2]) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(kind[0])) |
                              static_cast<uint16_t>(static_cast<uint8_t>(kind[1]) << 8));
}

Result<TQDataSessionInitMsg> ParseDataSessionInitMsg(std::string_view payload,
                                                     std::string_view key) {
  TQDataSessionInitMsg msg;
  msg.Role = -1;  // a message without "role" can not pass
  if (auto err = platform::json::Decode(payload, msg, "TQDataSessionInitMsg")) return err;
  if (!msg.IsValid(key)) {
    return platform::Error::Invalid(
        fmt::format("Invalid data transfer init msg &{}", platform::json::FormatRecord(msg)));
  }
  return msg;
}

Result<std::string> EncodeDataSessionInitMsg(const TQDataSessionInitMsg& msg) {
  // Init frames carry kind 0 in the header and uninit frames kind 100.
  return EncodeDataMessage(platform::json::Encode(msg), static_cast<int16_t>(MsgKindInit));
}

Result<std::string> EncodeDataSessionUninitMsg(const TQDataSessionUninitMsg& msg) {
  return EncodeDataMessage(platform::json::Encode(msg), static_cast<int16_t>(MsgKindUninit));
}

}  // namespace proto
