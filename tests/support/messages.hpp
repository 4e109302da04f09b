#pragma once

// Signed messages as a genuine client builds them.

#include <string>

#include "proto/control.hpp"
#include "proto/data.hpp"
#include "proto/sign.hpp"

namespace testing_support {

inline proto::TQSessionInitMsg SignedInit(std::string id, std::string otherId, int32_t role,
                                          std::string_view key = proto::ControlSignKey) {
  proto::TQSessionInitMsg m;
  m.Id = std::move(id);
  m.OtherId = std::move(otherId);
  m.Role = role;
  m.OS = "linux";
  m.Version = 2;
  m.Settings = "{\"q\":1}";
  m.HotKeys = "ctrl+alt";
  m.Sign = m.MakeSign(key);
  return m;
}

inline proto::TQDataSessionInitMsg SignedDataInit(std::string id, std::string otherId, int32_t role,
                                                  std::string_view key = proto::DataSignKey) {
  proto::TQDataSessionInitMsg m;
  m.Id = std::move(id);
  m.OtherId = std::move(otherId);
  m.Role = role;
  m.OS = "windows";
  m.Version = 3;
  m.Sign = m.MakeSign(key);
  return m;
}

// A control frame around `payload`, whatever its length.
inline std::string RawFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() & 0xFF));
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  f.append(payload);
  return f;
}

}  // namespace testing_support
