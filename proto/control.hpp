#pragma once

// The control channel: a 2-byte little-endian length, then one JSON object whose "kind" names
// the message; and the UDP packet of the packet server. Bytes and JSON only, no sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace proto {

namespace json = platform::json;
using platform::Result;

inline constexpr int MinMsgLength = 1;
inline constexpr int MaxMsgLength = 32700;

inline constexpr int32_t MsgKindInit = 0;
inline constexpr int32_t MsgKindUninit = 100;
inline constexpr int32_t MsgKindQuickIdApply = 200;
inline constexpr int32_t MsgKindQuickIdApplyResp = 201;
inline constexpr int32_t MsgKindError = 299;

inline constexpr int32_t PacketHeartBeat = 1;
inline constexpr int32_t PacketControl = 2;

inline constexpr int32_t RoleControl = 0;
inline constexpr int32_t RoleControlled = 1;

inline constexpr int32_t UninitCodeNormal = 0;
inline constexpr int32_t UninitCodeInvalidInit = 1;
inline constexpr int32_t UninitCodeIdAlreadyExist = 2;
inline constexpr int32_t UninitCodePairTimeout = 3;
inline constexpr int32_t UninitCodeQuickIdInvalid = 4;
inline constexpr int32_t UninitCodeQuickIdExpired = 5;
inline constexpr int32_t UninitCodeQuickIdUsed = 6;
inline constexpr int32_t UninitCodeQuickIdDisabled = 7;

struct TQMsgKind {
  int32_t Kind = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Bind("kind", &TQMsgKind::Kind)}; }
};

struct TQErrorResp {
  int32_t Kind = 0;
  int32_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::Bind("kind", &TQErrorResp::Kind),
                      json::Bind("code", &TQErrorResp::Code),
                      json::Bind("message", &TQErrorResp::Message)};
  }
};

struct TQSessionUninitMsg {
  int32_t Kind = 0;
  std::string Id;
  int32_t Code = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Bind("kind", &TQSessionUninitMsg::Kind),
                      json::Bind("id", &TQSessionUninitMsg::Id),
                      json::Bind("code", &TQSessionUninitMsg::Code)};
  }
};

struct TQSessionInitMsg {
  int32_t Kind = 0;
  std::string Id;
  std::string OtherId;
  std::string Settings;
  std::string HotKeys;
  std::string FileRelayAddr;
  int32_t FileRelayPort = 0;
  std::string VoiceRelayAddr;
  int32_t VoiceRelayPort = 0;
  int32_t Role = 0;
  std::string OS;
  int32_t Version = 0;
  std::string Sign;
  bool QuickMode = false;

  static constexpr auto JsonFields() {
    using M = TQSessionInitMsg;
    return std::tuple{json::Bind("kind", &M::Kind),
                      json::Bind("id", &M::Id),
                      json::Bind("otherId", &M::OtherId),
                      json::Bind("settings", &M::Settings),
                      json::Bind("hotKeys", &M::HotKeys),
                      json::Bind("fileRelayAddr", &M::FileRelayAddr),
                      json::Bind("fileRelayPort", &M::FileRelayPort),
                      json::Bind("voiceRelayAddr", &M::VoiceRelayAddr),
                      json::Bind("voiceRelayPort", &M::VoiceRelayPort),
                      json::Bind("role", &M::Role),
                      json::Bind("os", &M::OS),
                      json::Bind("version", &M::Version),
                      json::Bind("sign", &M::Sign),
                      json::Bind("quickMode", &M::QuickMode)};
  }

  // Covers Id, OtherId, the key, OS and Role; the relay fields, Settings, HotKeys, Version and
  // QuickMode are not covered, so the server may complete them before forwarding.
  std::string MakeSign(std::string_view key) const;
  bool IsValid(std::string_view key) const;
};

struct TQQuickIdApplyMsg {
  int32_t Kind = 0;
  int32_t Role = 0;
  std::string OS;
  int32_t Version = 0;
  int64_t Nonce = 0;
  std::string Sign;

  static constexpr auto JsonFields() {
    using M = TQQuickIdApplyMsg;
    return std::tuple{json::Bind("kind", &M::Kind),   json::Bind("role", &M::Role),
                      json::Bind("os", &M::OS),       json::Bind("version", &M::Version),
                      json::Bind("nonce", &M::Nonce), json::Bind("sign", &M::Sign)};
  }

  std::string MakeSign(std::string_view key) const;
  bool IsValid(std::string_view key) const;
};

struct TQQuickIdApplyResp {
  int32_t Kind = 0;
  std::string QuickId;
  int32_t TTLSec = 0;
  int64_t ExpireAt = 0;
  std::string Sign;

  static constexpr auto JsonFields() {
    using M = TQQuickIdApplyResp;
    return std::tuple{json::Bind("kind", &M::Kind), json::Bind("quickId", &M::QuickId),
                      json::Bind("ttlSec", &M::TTLSec), json::Bind("expireAt", &M::ExpireAt),
                      json::Bind("sign", &M::Sign)};
  }

  std::string MakeSign(std::string_view key) const;
};

// One UDP datagram: one JSON object, no frame. Its signature is the first 8 hex digits.
struct TQPacket {
  int32_t Kind = 0;
  std::string Content;
  std::string Sign;

  static constexpr auto JsonFields() {
    return std::tuple{json::Bind("kind", &TQPacket::Kind),
                      json::Bind("content", &TQPacket::Content),
                      json::Bind("sign", &TQPacket::Sign)};
  }

  std::string MakeSign(std::string_view key) const;
  bool IsValid(std::string_view key) const;
};

// The frame: 2-byte little-endian length, then the payload (1 to 32700 bytes).
Result<std::string> EncodeMessage(std::string_view payload);

// The payload length announced by a 2-byte frame header, refused outside 1..32700.
Result<size_t> DecodeMessageLength(const char header[2]);

// The "kind" of a payload; a payload without one is kind 0.
Result<int32_t> GetMsgKind(std::string_view payload);

Result<TQSessionInitMsg> ParseSessionInitMsg(std::string_view payload, std::string_view key);
Result<TQQuickIdApplyMsg> ParseQuickIdApplyMsg(std::string_view payload, std::string_view key);

// A signed packet, or none when kind < 1 or content is empty.
std::optional<TQPacket> NewPacket(int32_t kind, std::string content, std::string_view key);

// Whole frames, ready for one write. The writers' rules: an error response of kind 0 goes out
// as kind 299; an unsigned quick-ID response is signed first.
Result<std::string> EncodeSessionInitMsg(const TQSessionInitMsg& msg);
Result<std::string> EncodeSessionUninitMsg(const TQSessionUninitMsg& msg);
Result<std::string> EncodeQuickIdApplyResp(TQQuickIdApplyResp resp, std::string_view key);
Result<std::string> EncodeErrorResp(TQErrorResp resp);

}  // namespace proto
