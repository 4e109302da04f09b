/*
 * Converts a record's type-tagged field list to JSON and back. DecodeFields parses the payload
 * with Boost.JSON into an arena that starts on a stack buffer, matches each object key to a field,
 * and hands the value to Assign, which checks the JSON type against the field's tag before writing
 * through the untyped pointer. EncodeFields and FormatFields walk the same list in order and share
 * AppendValue for value text, while AppendString escapes every string. No state survives a call,
 * but the field pointers must stay valid for its length.
 */
#include "platform/json.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace platform::json {
namespace {

namespace bj = boost::json;

// Folds only A-Z, so other bytes must match exactly: "Kind" matches "kIND", but "é" does not match
// "É".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// All three numeric kinds read as "a number", so error messages never expose how Boost.JSON stored
// a number.
const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "an array";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

Error WrongType(std::string_view key, const char* want, const bj::value& v) {
  return Error::Invalid(fmt::format("json: key \"{}\" wants {}, got {}", key, want, KindName(v)));
}

// Doubles are refused even when whole, so 3.0 fails; only a literal without fraction or exponent
// arrives as int64 or uint64, and out is written only on success.
template <class I>
Error ReadInt(std::string_view key, const bj::value& v, I& out) {
  if (v.is_double()) {
    return Error::Invalid(
        fmt::format("json: key \"{}\" wants an integer, got a number with a "
                    "fraction or exponent",
                    key));
  }
  // For a 32-bit field, 3000000000 is an int64 above 2147483647, so it falls through to the error
  // that names 32 bits.
  if (const int64_t* i = v.if_int64()) {
    if (*i >= std::numeric_limits<I>::min() && *i <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(*i);
      return {};
    }
  } else if (const uint64_t* u = v.if_uint64()) {
    // An unsigned value needs only the upper bound, and max is widened to uint64 so the comparison
    // never narrows u.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(*u);
      return {};
    }
  } else {
    return WrongType(key, "an integer", v);
  }
  return Error::Invalid(
      fmt::format("json: key \"{}\" holds a number that does not fit a {}-bit "
                  "integer",
                  key, sizeof(I) * 8));
}

Error Assign(const FieldRef& f, std::string_view key, const bj::value& v) {
  // Null is tested before the type switch, so it leaves even a non-optional field unchanged and
  // never resets an optional to empty.
  if (v.is_null()) return {};  // null leaves the field as it was
  switch (f.type) {
    case FieldRef::Type::kString:
      if (!v.is_string()) return WrongType(key, "a string", v);
      // Copying by pointer and length keeps any embedded NUL bytes.
      static_cast<std::string*>(f.ptr)->assign(v.get_string().data(), v.get_string().size());
      return {};
    case FieldRef::Type::kInt32:
      return ReadInt(key, v, *static_cast<int32_t*>(f.ptr));
    case FieldRef::Type::kInt64:
      return ReadInt(key, v, *static_cast<int64_t*>(f.ptr));
    case FieldRef::Type::kBool:
      if (!v.is_bool()) return WrongType(key, "a boolean", v);
      *static_cast<bool*>(f.ptr) = v.get_bool();
      return {};
    case FieldRef::Type::kOptInt32: {
      // ReadInt needs a plain integer, so the optional is assigned only after it succeeds.
      int32_t i = 0;
      if (Error e = ReadInt(key, v, i)) return e;
      *static_cast<std::optional<int32_t>*>(f.ptr) = i;
      return {};
    }
    case FieldRef::Type::kOptBool:
      if (!v.is_bool()) return WrongType(key, "a boolean", v);
      *static_cast<std::optional<bool>*>(f.ptr) = v.get_bool();
      return {};
  }
  return {};
}

// Writes only the value text, for the encoder and for FormatFields' remaining types; an empty
// optional becomes JSON null.
void AppendValue(std::string& out, const FieldRef& f) {
  switch (f.type) {
    case FieldRef::Type::kString:
      AppendString(out, *static_cast<const std::string*>(f.ptr));
      return;
    case FieldRef::Type::kInt32:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const int32_t*>(f.ptr));
      return;
    case FieldRef::Type::kInt64:
      fmt::format_to(std::back_inserter(out), "{}", *static_cast<const int64_t*>(f.ptr));
      return;
    case FieldRef::Type::kBool:
      out += *static_cast<const bool*>(f.ptr) ? "true" : "false";
      return;
    case FieldRef::Type::kOptInt32: {
      const auto& o = *static_cast<const std::optional<int32_t>*>(f.ptr);
      if (o) {
        fmt::format_to(std::back_inserter(out), "{}", *o);
      } else {
        out += "null";
      }
      return;
    }
    case FieldRef::Type::kOptBool: {
      const auto& o = *static_cast<const std::optional<bool>*>(f.ptr);
      out += o ? (*o ? "true" : "false") : "null";
      return;
    }
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
size_t ValidUtf8Length(std::string_view s, uint32_t* cp) {
  // s must be non-empty; AppendString passes only suffixes starting at a byte of 0x80 or more.
  // Lead bytes 0x80-0xC1 and 0xF5 upward are rejected at once.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
    *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
    *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
    *cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of input is invalid.
  if (s.size() < len) return 0;
  // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC builds 0x2, then 0x82,
  // then 0x20AC.
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms below the length's minimum, values past 0x10FFFF and UTF-16 surrogate
  // halves; E0 80 80 decodes to 0, below 0x800, so it fails.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

Error DecodeFields(std::string_view payload, std::string_view record, std::span<FieldRef> fields) {
  unsigned char scratch[4096];
  // Parse allocations use the 4096-byte stack buffer first and spill to the upstream resource
  // after it, so the parsed value must not outlive mr.
  bj::monotonic_resource mr(scratch, sizeof(scratch));
  boost::system::error_code ec;
  const bj::value v = bj::parse(payload, ec, &mr);
  if (ec) return Error::Invalid(fmt::format("json: {}", ec.message()));
  // A top-level null is accepted and changes nothing.
  if (v.is_null()) return {};
  const bj::object* obj = v.if_object();
  if (obj == nullptr) {
    return Error::Invalid(fmt::format("json: cannot read {} into {}", KindName(v), record));
  }
  // Keys are applied in payload order, so a repeated key is assigned each time and the last wins.
  // An error stops at that key, and fields assigned earlier keep their new values.
  for (const auto& kv : *obj) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const FieldRef* match = nullptr;
    // Every field is tried for an exact match before any case-folded one, so key "id" picks field
    // "id" even when a field "ID" comes first.
    for (const FieldRef& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldRef& f : fields) {
        if (EqualFoldAscii(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // Keys without a field are skipped silently.
    if (match == nullptr) continue;
    if (Error e = Assign(*match, key, kv.value())) return e;
  }
  return {};
}

std::string EncodeFields(std::span<const FieldRef> fields) {
  std::string out;
  // The reserve is only a size hint; longer output simply grows the string.
  out.reserve(64 * fields.size());
  out.push_back('{');
  bool first = true;
  for (const FieldRef& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, f.name);
    out.push_back(':');
    AppendValue(out, f);
  }
  out.push_back('}');
  return out;
}

// Strings appear raw, without quotes or escapes, and empty optionals as <nil>. Every other type
// takes its JSON text, so fields 0, "a" and true render as {0 a true}.
std::string FormatFields(std::span<const FieldRef> fields) {
  std::string out = "{";
  bool first = true;
  for (const FieldRef& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    switch (f.type) {
      case FieldRef::Type::kString:
        out += *static_cast<const std::string*>(f.ptr);
        break;
      case FieldRef::Type::kOptInt32: {
        const auto& o = *static_cast<const std::optional<int32_t>*>(f.ptr);
        out += o ? std::to_string(*o) : "<nil>";
        break;
      }
      case FieldRef::Type::kOptBool: {
        const auto& o = *static_cast<const std::optional<bool>*>(f.ptr);
        out += o ? (*o ? "true" : "false") : "<nil>";
        break;
      }
      default:
        AppendValue(out, f);
    }
  }
  out.push_back('}');
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = ValidUtf8Length(s.substr(i), &cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped because JavaScript treats them as line terminators inside
    // string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace platform::json
