/*
 * Checks the command-line flag parser against a table of argument lists. Each case runs on a fresh
 * FlagSet bound to a fresh Vars, so no case sees another's values. Define registers four flags
 * that write into Vars fields. TryParse returns an outcome and fills a complaint string, and Args
 * returns what was left once parsing stopped. Further tests cover explicitly given flags,
 * complaint wording, usage layout and ParseInt32 bounds.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

namespace {

using platform::FlagSet;

// The initial values match the defaults passed in Define, so a field no case touches still equals
// its default after parsing.
struct Vars {
  int32_t p = 0;
  bool k = false;
  bool q = true;
  std::string c;
};

// The flags hold pointers into v, so v must outlive the returned FlagSet; the tests read parsed
// values from v, not from the set.
FlagSet Define(Vars& v) {
  FlagSet f("prog");
  f.Int("p", &v.p, 0, "port");
  f.Bool("k", &v.k, false, "packet");
  f.Bool("q", &v.q, true, "quick");
  f.String("c", &v.c, "", "config");
  return f;
}

// The c flag is bound but never compared here; rest is what Args must return after parsing stops.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  int32_t p;
  bool k;
  bool q;
  std::vector<std::string> rest;
};

// Values and leftovers are compared only for kOk rows, so the defaults written in error and help
// rows are just filler. A bool takes a value only through =, which is why "-k false" leaves
// "false" behind.
const ParseCase kParseCases[] = {
    {"separate value", {"-p", "3000"}, FlagSet::Outcome::kOk, 3000, false, true, {}},
    {"equals value", {"-p=3000"}, FlagSet::Outcome::kOk, 3000, false, true, {}},
    {"double dash", {"--p", "3000"}, FlagSet::Outcome::kOk, 3000, false, true, {}},
    {"double dash equals", {"--p=3000"}, FlagSet::Outcome::kOk, 3000, false, true, {}},
    {"negative value", {"-p", "-5"}, FlagSet::Outcome::kOk, -5, false, true, {}},
    {"hex value", {"-p", "0x10"}, FlagSet::Outcome::kOk, 16, false, true, {}},
    {"last repeat wins", {"-p", "1", "-p", "2"}, FlagSet::Outcome::kOk, 2, false, true, {}},
    {"bool alone is true", {"-k"}, FlagSet::Outcome::kOk, 0, true, true, {}},
    {"bool =false", {"-q=false"}, FlagSet::Outcome::kOk, 0, false, false, {}},
    {"bool =0", {"-q=0"}, FlagSet::Outcome::kOk, 0, false, false, {}},
    {"bool =T", {"-k=T"}, FlagSet::Outcome::kOk, 0, true, true, {}},
    {"bool =FALSE", {"-q=FALSE"}, FlagSet::Outcome::kOk, 0, false, false, {}},
    {"bool does not take the next argument",
     {"-k", "false"},
     FlagSet::Outcome::kOk,
     0,
     true,
     true,
     {"false"}},
    {"stops at a non-flag",
     {"-k", "x", "-p", "1"},
     FlagSet::Outcome::kOk,
     0,
     true,
     true,
     {"x", "-p", "1"}},
    {"stops after --", {"--", "-p", "1"}, FlagSet::Outcome::kOk, 0, false, true, {"-p", "1"}},
    {"a lone dash is not a flag",
     {"-", "-p", "1"},
     FlagSet::Outcome::kOk,
     0,
     false,
     true,
     {"-", "-p", "1"}},
    {"unknown flag", {"-x"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"bad integer", {"-p", "abc"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"integer past 32 bits", {"-p", "2147483648"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"missing value", {"-p"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"bad boolean", {"-k=yes"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"triple dash", {"---p", "1"}, FlagSet::Outcome::kError, 0, false, true, {}},
    {"help", {"-h"}, FlagSet::Outcome::kHelp, 0, false, true, {}},
    {"long help", {"--help"}, FlagSet::Outcome::kHelp, 0, false, true, {}},
};

TEST(Flags, ParsesEveryForm) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    Vars v;
    FlagSet f = Define(v);
    std::string complaint;
    // A failed parse must also leave a non-empty complaint; its field values are not defined by
    // the table, so they are skipped.
    EXPECT_EQ(f.TryParse(c.args, &complaint), c.outcome);
    if (c.outcome == FlagSet::Outcome::kError) {
      EXPECT_FALSE(complaint.empty());
      continue;
    }
    // This also skips the value checks for kHelp.
    if (c.outcome != FlagSet::Outcome::kOk) continue;
    EXPECT_EQ(v.p, c.p);
    EXPECT_EQ(v.k, c.k);
    EXPECT_EQ(v.q, c.q);
    EXPECT_EQ(f.Args(), c.rest);
  }
}

// Both values equal their defaults, yet p and q must be listed, so Explicit records that a flag
// was given, not that it changed; k and c stay out.
TEST(Flags, ExplicitSetNamesGivenFlagsWhateverTheirValue) {
  Vars v;
  FlagSet f = Define(v);
  std::string complaint;
  ASSERT_EQ(f.TryParse({"-q=true", "-p", "0"}, &complaint), FlagSet::Outcome::kOk);
  EXPECT_EQ(f.Explicit(), (std::set<std::string>{"p", "q"}));
}

TEST(Flags, ComplaintNamesTheFlag) {
  Vars v;
  FlagSet f = Define(v);
  std::string complaint;
  f.TryParse({"-z"}, &complaint);
  EXPECT_EQ(complaint, "flag provided but not defined: -z");
}

// Each entry is two spaces, a dash and the name, then a type word for int and string but none for
// bool, then a newline, four spaces and a tab before the help text.
TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  Vars v;
  FlagSet f = Define(v);
  const std::string usage = f.Usage();
  EXPECT_EQ(usage.rfind("Usage of prog:\n", 0), 0u);
  EXPECT_NE(usage.find("  -p int\n    \tport\n"), std::string::npos);
  EXPECT_NE(usage.find("  -k\n    \tpacket\n"), std::string::npos);
  EXPECT_NE(usage.find("  -c string\n    \tconfig\n"), std::string::npos);
}

// Empty text, a bare sign, trailing junk and anything one past either int32 end give no value. A
// leading 0 reads as octal (010 is 8) and 0b as binary (0b11 is 3).
TEST(Flags, ParseInt32Bounds) {
  EXPECT_EQ(platform::ParseInt32("2147483647"), 2147483647);
  EXPECT_EQ(platform::ParseInt32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(platform::ParseInt32("-2147483649"));
  EXPECT_FALSE(platform::ParseInt32(""));
  EXPECT_FALSE(platform::ParseInt32("-"));
  EXPECT_FALSE(platform::ParseInt32("12a"));
  EXPECT_FALSE(platform::ParseInt32("99999999999999999999"));
  EXPECT_EQ(platform::ParseInt32("010"), 8);
  EXPECT_EQ(platform::ParseInt32("0b11"), 3);
}

}  // namespace
