#pragma once

// Error values shared by every layer: a code that callers test by name, and the text that
// reaches the log. Lower layers return these; only the task that owns a connection logs them.

#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace platform {

// Conditions our own layers report. Their messages are deliberate: they are what operators read.
enum class Errc {
  kEof = 1,        // the stream ended before the first byte of what was asked for
  kUnexpectedEof,  // the stream ended inside a record
  kTimeout,        // a read or write passed its deadline
  kClosed,         // an operation on a connection this process already closed
  kShortWrite,     // a write accepted fewer bytes than asked, without an error
  kInvalid,        // bad input; the error's own text says what was wrong
};

const boost::system::error_category& Category() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), Category()};
}

}  // namespace platform

template <>
struct boost::system::is_error_code_enum<platform::Errc> : std::true_type {};

namespace platform {

// An error with an optional text of its own. Without a text, the message is the code's.
class Error {
 public:
  Error() = default;
  Error(boost::system::error_code code) : code_(code) {}  // NOLINT: implicit by design
  Error(Errc e) : code_(make_error_code(e)) {}            // NOLINT: implicit by design
  Error(boost::system::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  // A bad-input error described only by its text.
  static Error Invalid(std::string text) { return Error(Errc::kInvalid, std::move(text)); }

  const boost::system::error_code& Code() const noexcept { return code_; }
  std::string Message() const { return text_.empty() ? code_.message() : text_; }
  bool Is(Errc e) const noexcept { return code_ == make_error_code(e); }
  explicit operator bool() const noexcept { return static_cast<bool>(code_); }

 private:
  boost::system::error_code code_;
  std::string text_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace platform

// `{}` renders an error as its message, as log lines expect.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <>
struct fmt::formatter<boost::system::error_code> : fmt::formatter<std::string_view> {
  auto format(const boost::system::error_code& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
