/*
 * Decides whether connection errors mean "already closed", half-closes connections while ignoring
 * that case, and turns byte counts and pairing errors into text.
 */
#include "utils/helpers.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace utils {

std::string TQClientPairError::Message() const {
  return fmt::format("{} id: {}", Code, Id);
}

namespace {

// Lowers a copy before searching, so "Use of Closed Network Connection" also matches.
bool MentionsClosed(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("use of closed network connection") != std::string::npos;
}

}  // namespace

bool IsClosedConnError(const boost::system::error_code& ec) {
  if (!ec) return false;
  if (ec == platform::Errc::kClosed || ec == boost::asio::error::bad_descriptor ||
      ec == boost::asio::error::operation_aborted) {
    return true;
  }
  // Errors whose code matches none of the three are judged by their message text.
  return MentionsClosed(ec.message());
}

bool IsClosedConnError(const platform::Error& err) {
  if (!err) return false;
  return IsClosedConnError(err.Code()) || MentionsClosed(err.Message());
}

boost::system::error_code CloseConnWrite(platform::Conn* conn) {
  if (conn == nullptr) return {};
  // A connection that cannot half-close is closed outright, which also stops its receiving side.
  const auto ec = conn->CanCloseWrite() ? conn->CloseWrite() : conn->Close();
  if (IsClosedConnError(ec)) return {};
  return ec;
}

std::string NumBytesToReadableString(int64_t n) {
  if (n <= 0) return "0 bytes";
  if (n < 1024) return fmt::format("{} Bytes", n);
  // Each step multiplies by 1/1024 in double precision; %.2f rounds the double exactly.
  constexpr double kStep = 1.0 / 1024;
  double v = static_cast<double>(n) * kStep;
  // Example: 1536 bytes gives v = 1.5, below 1 MiB, so "1.50 KB"; 5 GiB reaches the last step and
  // prints "5.00 GB".
  if (n < (int64_t{1} << 20)) return fmt::format("{:.2f} KB", v);
  v *= kStep;
  if (n < (int64_t{1} << 30)) return fmt::format("{:.2f} MB", v);
  v *= kStep;
  return fmt::format("{:.2f} GB", v);
}

}  // namespace utils
