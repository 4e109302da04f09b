/*
 * Signs, validates and frames control-channel messages: each MakeSign hashes a fixed concatenation
 * of fields with the key, IsValid recomputes it and compares it with the received Sign, the Parse
 * functions decode JSON and then validate, and the Encode functions serialise a record to JSON and
 * wrap it in a length-prefixed frame through EncodeMessage.
 */
#include "proto/control.hpp"

#include <fmt/format.h>

#include "proto/sign.hpp"

namespace proto {

std::string TQSessionInitMsg::MakeSign(std::string_view key) const {
  // Fields are concatenated with no separator, in exactly this order; the peer must use the same
  // order to produce an equal signature.
  return Sha1Hex(fmt::format("{}{}{}{}{}", Id, OtherId, key, OS, Role));
}

bool TQSessionInitMsg::IsValid(std::string_view key) const {
  return Kind == MsgKindInit && !Id.empty() && !OtherId.empty() && !OS.empty() && !Sign.empty() &&
         (Role == RoleControl || Role == RoleControlled) && Sign == MakeSign(key);
}

std::string TQQuickIdApplyMsg::MakeSign(std::string_view key) const {
  // The signature changes with Nonce, so two requests that differ only in Nonce carry different
  // signatures.
  return Sha1Hex(fmt::format("{}{}{}{}", Role, OS, key, Nonce));
}

bool TQQuickIdApplyMsg::IsValid(std::string_view key) const {
  return Kind == MsgKindQuickIdApply && !OS.empty() && !Sign.empty() &&
         (Role == RoleControl || Role == RoleControlled) && Sign == MakeSign(key);
}

std::string TQQuickIdApplyResp::MakeSign(std::string_view key) const {
  return Sha1Hex(fmt::format("{}{}{}{}", QuickId, key, TTLSec, ExpireAt));
}

std::string TQPacket::MakeSign(std::string_view key) const {
  // Only the first 8 of the 40 hex digits are kept, which is why IsValid also requires a Sign of
  // exactly 8 characters.
  return Sha1Hex(fmt::format("{}{}{}", Content, key, Kind)).substr(0, 8);
}

bool TQPacket::IsValid(std::string_view key) const {
  return Kind > 0 && !Content.empty() && Sign.size() == 8 && Sign == MakeSign(key);
}

Result<std::string> EncodeMessage(std::string_view payload) {
  if (payload.size() < MinMsgLength || payload.size() > MaxMsgLength) {
    return platform::Error::Invalid(
        fmt::format("proto.EncodeMessage message length must be between {} and {}", MinMsgLength,
                    MaxMsgLength));
  }
  std::string frame;
  frame.reserve(2 + payload.size());
  // Low byte first: a 300-byte payload gives header bytes 0x2C, 0x01.
  frame.push_back(static_cast<char>(payload.size() & 0xFF));
  frame.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  frame.append(payload);
  return frame;
}

Result<size_t> DecodeMessageLength(const char header[2]) {
  // Read as signed 16 bits: header 0xFF 0xFF becomes -1 and is refused by the lower bound, while
  // 0x10 0x00 yields 16.
  const auto len =
      static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(header[0])) |
                           static_cast<uint16_t>(static_cast<uint8_t>(header[1]) << 8));
  if (len < MinMsgLength || len > MaxMsgLength) {
    return platform::Error::Invalid(
        fmt::format("core.Decode message length must be between {} and {} len = {}", MinMsgLength,
                    MaxMsgLength, len));
  }
  return static_cast<size_t>(len);
}

Result<int32_t> GetMsgKind(std::string_view payload) {
  TQMsgKind k;
  if (auto err = json::Decode(payload, k, "TQMsgKind")) return err;
  return k.Kind;
}

Result<TQSessionInitMsg> ParseSessionInitMsg(std::string_view payload, std::string_view key) {
  TQSessionInitMsg msg;
  msg.Role = -1;  // a payload without "role" can not pass
  if (auto err = json::Decode(payload, msg, "TQSessionInitMsg")) return err;
  if (!msg.IsValid(key)) {
    return platform::Error::Invalid(
        fmt::format("Invalid session init msg {}", json::FormatRecord(msg)));
  }
  return msg;
}

Result<TQQuickIdApplyMsg> ParseQuickIdApplyMsg(std::string_view payload, std::string_view key) {
  TQQuickIdApplyMsg msg;
  if (auto err = json::Decode(payload, msg, "TQQuickIdApplyMsg")) return err;
  if (!msg.IsValid(key)) {
    return platform::Error::Invalid(
        fmt::format("Invalid quick id apply msg {}", json::FormatRecord(msg)));
  }
  return msg;
}

std::optional<TQPacket> NewPacket(int32_t kind, std::string content, std::string_view key) {
  if (kind < 1 || content.empty()) return std::nullopt;
  // Sign is filled only after Kind and Content are set, because MakeSign reads both.
  TQPacket p{kind, std::move(content), {}};
  p.Sign = p.MakeSign(key);
  return p;
}

Result<std::string> EncodeSessionInitMsg(const TQSessionInitMsg& msg) {
  return EncodeMessage(json::Encode(msg));
}

Result<std::string> EncodeSessionUninitMsg(const TQSessionUninitMsg& msg) {
  return EncodeMessage(json::Encode(msg));
}

Result<std::string> EncodeQuickIdApplyResp(TQQuickIdApplyResp resp, std::string_view key) {
  // resp is a copy, so the caller's record keeps its empty Sign; a Sign already set is sent
  // unchanged.
  if (resp.Sign.empty()) resp.Sign = resp.MakeSign(key);
  return EncodeMessage(json::Encode(resp));
}

Result<std::string> EncodeErrorResp(TQErrorResp resp) {
  if (resp.Kind == 0) resp.Kind = MsgKindError;
  return EncodeMessage(json::Encode(resp));
}

}  // namespace proto
