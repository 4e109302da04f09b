#pragma once

// JSON records. A record lists its fields once, in declaration order:
//
//   static constexpr auto JsonFields() {
//     return std::tuple{json::Bind("kind", &Msg::Kind), json::Bind("id", &Msg::Id)};
//   }
//
// and gets reading, writing and its `{v1 v2 ...}` rendering from that list.
//
// Reading: the payload is one JSON value and must be an object (a top-level null leaves the
// record as it was). Unknown keys are ignored; a key matches a field exactly or, failing that,
// ignoring ASCII letter case; of repeated keys the last wins; null leaves a field as it was. An
// integer field takes only a number without fraction or exponent that fits it; a value of another
// JSON type fails, with an error naming the key.
//
// Writing: compact, every field in declaration order, HTML-safe string escapes, each invalid
// UTF-8 byte as \ufffd.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/error.hpp"

namespace platform::json {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> Bind(std::string_view name, M T::*member) {
  return {name, member};
}

// A field seen through its type, for the non-template reader and writer.
struct FieldRef {
  enum class Type { kString, kInt32, kInt64, kBool, kOptInt32, kOptBool };
  std::string_view name;
  Type type;
  void* ptr;
};

template <class M>
constexpr FieldRef::Type TypeOf() {
  if constexpr (std::is_same_v<M, std::string>)
    return FieldRef::Type::kString;
  else if constexpr (std::is_same_v<M, int32_t>)
    return FieldRef::Type::kInt32;
  else if constexpr (std::is_same_v<M, int64_t>)
    return FieldRef::Type::kInt64;
  else if constexpr (std::is_same_v<M, bool>)
    return FieldRef::Type::kBool;
  else if constexpr (std::is_same_v<M, std::optional<int32_t>>)
    return FieldRef::Type::kOptInt32;
  else if constexpr (std::is_same_v<M, std::optional<bool>>)
    return FieldRef::Type::kOptBool;
  else
    static_assert(sizeof(M) == 0, "unsupported JSON field type");
}

template <class T>
auto FieldRefs(const T& rec) {
  return std::apply(
      [&](auto... f) {
        // The writer and the renderer only read through these pointers.
        return std::array<FieldRef, sizeof...(f)>{
            FieldRef{f.name, TypeOf<std::remove_cvref_t<decltype(rec.*(f.member))>>(),
                     const_cast<void*>(static_cast<const void*>(&(rec.*(f.member))))}...};
      },
      T::JsonFields());
}

Error DecodeFields(std::string_view payload, std::string_view record, std::span<FieldRef> fields);
std::string EncodeFields(std::span<const FieldRef> fields);
std::string FormatFields(std::span<const FieldRef> fields);

// Reads `payload` into `rec`; fields without a key in the payload keep their values.
template <class T>
Error Decode(std::string_view payload, T& rec, std::string_view record = "record") {
  auto refs = FieldRefs(rec);
  return DecodeFields(payload, record, refs);
}

template <class T>
std::string Encode(const T& rec) {
  return EncodeFields(FieldRefs(rec));
}

// The record's field values in braces, separated by single blanks: {0 a b linux true}.
template <class T>
std::string FormatRecord(const T& rec) {
  return FormatFields(FieldRefs(rec));
}

// Appends `text` as a JSON string (quotes included) under the writing rules.
void AppendString(std::string& out, std::string_view text);

}  // namespace platform::json
