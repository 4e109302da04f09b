/*
 * Defines the "tq" error category, which turns each Errc into the text operators read; any other
 * integer reads "unknown error". It also supplies the hook that makes Result<T>::value() throw a
 * std::runtime_error carrying the Error's message, meaning its own text when it has one and
 * otherwise the code's message.
 */
#include "platform/error.hpp"

#include <stdexcept>

namespace platform {
namespace {

class CategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tq"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kEof:
        return "EOF";
      case Errc::kUnexpectedEof:
        return "unexpected EOF";
      case Errc::kTimeout:
        return "i/o timeout";
      case Errc::kClosed:
        return "use of closed network connection";
      case Errc::kShortWrite:
        return "short write";
      case Errc::kInvalid:
        return "invalid input";
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& Category() noexcept {
  static const CategoryImpl category;
  return category;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.Message());
}

}  // namespace platform
