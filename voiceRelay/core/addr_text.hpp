#pragma once

// The text of a UDP address, built on the stack: the audio path keys every datagram's sender by
// it, so it must cost no allocation. It is exactly platform::EndpointString's text (host:port, an
// IPv6 host in brackets, an IPv4 client seen on the dual-stack socket as plain IPv4), so a client
// has one key whichever way its text was made.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace voiceRelay::core {

class AddrText {
 public:
  explicit AddrText(const platform::udp::endpoint& ep);
  AddrText(const AddrText&) = delete;
  AddrText& operator=(const AddrText&) = delete;

  std::string_view view() const {
    return fallback_.empty() ? std::string_view(buf_.data(), len_) : fallback_;
  }

 private:
  // "[" + the longest IPv6 text (45) + "]:" + 5 port digits, with room to spare.
  std::array<char, 64> buf_;
  size_t len_ = 0;
  // Scoped IPv6 addresses (rare: link-local clients) take the general, allocating path.
  std::string fallback_;
};

}  // namespace voiceRelay::core
