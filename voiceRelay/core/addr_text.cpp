#include "voiceRelay/core/addr_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace voiceRelay::core {
namespace {

// Writes an address's text at `out` and moves `out` past it.
bool AppendAddr(int af, const void* addr, char*& out, char* end) {
  if (::inet_ntop(af, addr, out, static_cast<socklen_t>(end - out)) == nullptr) return false;
  out += std::strlen(out);
  return true;
}

}  // namespace

AddrText::AddrText(const platform::udp::endpoint& ep) {
  const sockaddr* sa = ep.data();
  char* out = buf_.data();
  char* const end = buf_.data() + buf_.size();
  uint16_t port = 0;
  bool ok = false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    port = ntohs(in->sin_port);
    ok = AppendAddr(AF_INET, &in->sin_addr, out, end);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ok = AppendAddr(AF_INET, &in6->sin6_addr.s6_addr[12], out, end);
    } else if (in6->sin6_scope_id == 0) {
      // A scoped address's text carries its scope ("%eth0"): left to the general path below.
      *out++ = '[';
      ok = AppendAddr(AF_INET6, &in6->sin6_addr, out, end - 1);
      *out++ = ']';
    }
  }
  if (!ok) {
    fallback_ = platform::EndpointString(ep);
    return;
  }
  *out++ = ':';
  out = std::to_chars(out, end, port).ptr;
  len_ = static_cast<size_t>(out - buf_.data());
}

}  // namespace voiceRelay::core
