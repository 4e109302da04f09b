#pragma once

// Pairing errors, the closed-connection test, half-closing, and readable byte counts.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/error.hpp"
#include "platform/net.hpp"

namespace utils {

// A pairing refusal: the client id concerned and the reason code sent back in the uninit message.
struct TQClientPairError {
  std::string Id;
  int32_t Code = 0;

  std::string Message() const;  // "<code> id: <id>"
};

// True for the "already closed" condition: an operation on a connection this process closed.
// End of stream is not that condition.
bool IsClosedConnError(const boost::system::error_code& ec);
bool IsClosedConnError(const platform::Error& err);

// Half-closes the connection's sending side, or closes it entirely when it can not half-close
// (connections under a cap). No connection, or one already closed, is not an error.
boost::system::error_code CloseConnWrite(platform::Conn* conn);

// "0 bytes", "1023 Bytes", "1.50 KB", "1.00 MB", "5.50 GB".
std::string NumBytesToReadableString(int64_t n);

}  // namespace utils

template <>
struct fmt::formatter<utils::TQClientPairError> : fmt::formatter<std::string_view> {
  auto format(const utils::TQClientPairError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
