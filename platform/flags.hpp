#pragma once

// Single-letter command-line flags: -p 3000, -p=3000, --p 3000, --p=3000; a boolean flag alone
// means true and takes =false/=true. Parsing stops at the first argument that is not a flag, or
// after "--". -h, -help and --help print the usage listing and exit 0; an unknown flag or a bad
// value prints a complaint and the listing and exits 2.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each target is set to its default now and to the command line's value by Parse.
  void Int(std::string name, int32_t* target, int32_t def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void String(std::string name, std::string* target, std::string def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };

  // Parses without ending the process; on kError `complaint` holds the one-line reason.
  Outcome TryParse(const std::vector<std::string>& args, std::string* complaint);

  // Parses; on a help request prints the listing to standard error and exits 0, on a malformed
  // command line prints the complaint and the listing and exits 2.
  void Parse(const std::vector<std::string>& args);

  // Names of the flags the command line actually set, whatever their values.
  const std::set<std::string>& Explicit() const { return explicit_; }

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  std::string Usage() const;

 private:
  struct Flag {
    std::variant<int32_t*, bool*, std::string*> target;
    std::string usage;
  };

  std::optional<std::string> Set(const std::string& name, const Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the listing shows them
  std::set<std::string> explicit_;
  std::vector<std::string> rest_;
};

// Integer text in the usual forms (decimal, 0x hex, 0o or leading-0 octal, 0b binary), 32-bit.
std::optional<int32_t> ParseInt32(std::string_view text);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace platform
