/*
 * Exercises the JSON layer on Rec, whose JsonFields list lets Decode, Encode and FormatRecord walk
 * its members in order. Decode returns an Error that tests true on failure, so success is asserted
 * as false. Its messages must name the offending key or the kind of problem. Encode writes compact
 * JSON, AppendString escapes one string, and a round trip must restore the values.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = platform::json;

// The member names differ in case from their JSON keys, so key matching is tested apart from the
// names; the optionals tell an absent key from a zero.
struct Rec {
  int32_t Kind = 0;
  std::string Id;
  bool Quick = false;
  int64_t Nonce = 0;
  std::optional<int32_t> Opt;
  std::optional<bool> OptB;

  // Each Bind pairs a JSON key with a member pointer; this tuple order is the order Encode writes
  // keys and FormatRecord prints values.
  static constexpr auto JsonFields() {
    return std::tuple{json::Bind("kind", &Rec::Kind),   json::Bind("id", &Rec::Id),
                      json::Bind("quick", &Rec::Quick), json::Bind("nonce", &Rec::Nonce),
                      json::Bind("opt", &Rec::Opt),     json::Bind("optB", &Rec::OptB)};
  }
};

TEST(JsonRead, MatchesKeysExactlyOrIgnoringCase) {
  Rec r;
  // KIND and QUICK match only because case is ignored, and the unknown key is skipped even though
  // it holds an array.
  ASSERT_FALSE(json::Decode(R"({"KIND":7,"Id":"a","QUICK":true,"unknown":[1,2]})", r));
  EXPECT_EQ(r.Kind, 7);
  EXPECT_EQ(r.Id, "a");
  EXPECT_TRUE(r.Quick);
}

TEST(JsonRead, LastRepeatedKeyWins) {
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"kind":1,"kind":2})", r));
  EXPECT_EQ(r.Kind, 2);
}

// A null field value, and a null document, leave what was there instead of resetting it to zero.
TEST(JsonRead, NullLeavesFieldsAndRecordAsTheyWere) {
  Rec r;
  r.Kind = -1;
  r.Id = "keep";
  ASSERT_FALSE(json::Decode(R"({"kind":null,"id":null})", r));
  EXPECT_EQ(r.Kind, -1);
  EXPECT_EQ(r.Id, "keep");
  ASSERT_FALSE(json::Decode("null", r));
  EXPECT_EQ(r.Kind, -1);
}

TEST(JsonRead, OptionalFieldsTellAbsentFromZero) {
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"opt":0,"optB":false})", r));
  EXPECT_EQ(r.Opt, 0);
  EXPECT_EQ(r.OptB, false);
  Rec absent;
  ASSERT_FALSE(json::Decode("{}", absent));
  EXPECT_FALSE(absent.Opt);
  EXPECT_FALSE(absent.OptB);
}

struct BadCase {
  const char* name;
  const char* payload;
  const char* mentions;  // the error names the key or the problem
};

// Wrong types are refused, and so are numbers with a fraction or exponent even when the value is
// whole, as with 1.0 and 1e2. Out-of-range integers name the bit width, and malformed or
// non-object documents name json, array or number.
const BadCase kBadCases[] = {
    {"string for integer", R"({"kind":"1"})", "\"kind\""},
    {"bool for integer", R"({"kind":true})", "\"kind\""},
    {"integer for string", R"({"id":5})", "\"id\""},
    {"integer for bool", R"({"quick":1})", "\"quick\""},
    {"fraction", R"({"kind":1.5})", "\"kind\""},
    {"whole fraction", R"({"kind":1.0})", "\"kind\""},
    {"exponent", R"({"kind":1e2})", "\"kind\""},
    {"past 32 bits", R"({"kind":2147483648})", "32-bit"},
    {"below 32 bits", R"({"kind":-2147483649})", "32-bit"},
    {"past 64 bits", R"({"nonce":9223372036854775808})", "64-bit"},
    {"huge", R"({"nonce":1e400})", "json"},
    {"array for optional", R"({"opt":[]})", "\"opt\""},
    {"top-level array", "[1]", "array"},
    {"top-level number", "5", "number"},
    {"not JSON", "{kind:1}", "json"},
    {"trailing garbage", R"({"kind":1} x)", "json"},
    {"two values", R"({} {})", "json"},
    {"empty", "", "json"},
    {"invalid UTF-8", "{\"id\":\"\xff\"}", "json"},
};

TEST(JsonRead, RefusesWrongShapesWithAnErrorValue) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    Rec r;
    const platform::Error err = json::Decode(c.payload, r);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.mentions), std::string::npos) << err.Message();
  }
}

TEST(JsonRead, Accepts64BitExtremes) {
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"nonce":-9223372036854775808,"kind":-2147483648})", r));
  EXPECT_EQ(r.Nonce, INT64_MIN);
  EXPECT_EQ(r.Kind, INT32_MIN);
}

// Empty optionals are written as null instead of being left out, so every key appears.
TEST(JsonWrite, CompactInDeclarationOrder) {
  Rec r;
  r.Kind = -3;
  r.Id = "x";
  r.Nonce = 1234567890123;
  EXPECT_EQ(json::Encode(r),
            R"({"kind":-3,"id":"x","quick":false,"nonce":1234567890123,"opt":null,"optB":null})");
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

const EscapeCase kEscapeCases[] = {
    {"plain", "abc", R"("abc")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"newline tab return", "\n\t\r", R"("\n\t\r")"},
    {"other controls", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
    {"nul", std::string("\0", 1), R"("\u0000")"},
    {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
    {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
    {"valid multibyte kept", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
     "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
    {"invalid byte", "a\xffz", R"("a\ufffdz")"},
    {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
    {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"del kept", "\x7f", "\"\x7f\""},
};

TEST(JsonWrite, EscapesStrings) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The Id holds a quote, angle brackets and a newline, so Decode must undo every escape Encode
// applied.
TEST(JsonWrite, RoundTrips) {
  Rec r;
  r.Kind = 5;
  r.Id = "q\"<\n>";
  r.Quick = true;
  r.Opt = 9;
  Rec back;
  ASSERT_FALSE(json::Decode(json::Encode(r), back));
  EXPECT_EQ(back.Kind, 5);
  EXPECT_EQ(back.Id, r.Id);
  EXPECT_TRUE(back.Quick);
  EXPECT_EQ(back.Opt, 9);
}

// Only values are printed, space-separated in field order, with empty optionals as <nil>; the
// string "a b" goes out bare, so spaces inside values are not marked.
TEST(JsonFormat, FieldValuesInBraces) {
  Rec r;
  r.Kind = 1;
  r.Id = "a b";
  r.Quick = true;
  EXPECT_EQ(json::FormatRecord(r), "{1 a b true 0 <nil> <nil>}");
}

}  // namespace
