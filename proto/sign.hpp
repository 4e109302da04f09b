#pragma once

// SHA-1 signatures and the signing keys. A key is never logged or sent.

#include <string>
#include <string_view>

namespace proto {

// Built-in keys; each program's configuration file may replace its own ("signKey").
inline constexpr std::string_view ControlSignKey = "k7q2m9x4t1v8c3n6b5z0";
inline constexpr std::string_view DataSignKey = "d4r8w2p6j1h9f3s7g5l0";

// SHA-1 of `bytes` as 40 lowercase hexadecimal digits.
std::string Sha1Hex(std::string_view bytes);

}  // namespace proto
