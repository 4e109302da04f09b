/*
 * A small command-line parser. Int, Bool and String register a flag by name and write its default
 * into the target at once. TryParse walks the arguments, converts each value, writes it to the
 * target and records the name as explicit. Parse turns a help request or an error into usage text
 * on stderr and exits with 0 or 2. Unconsumed arguments stay in rest_.
 */
#include "platform/flags.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace platform {

// Registering again under the same name replaces the earlier flag, and the target already holds
// the default even if parsing never runs.
void FlagSet::Int(std::string name, int32_t* target, int32_t def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = std::move(def);
  flags_[std::move(name)] = Flag{target, std::move(usage)};
}

// A name becomes explicit only after its value converts; a string flag cannot fail.
std::optional<std::string> FlagSet::Set(const std::string& name, const Flag& flag,
                                        std::string_view value) {
  if (auto* p = std::get_if<int32_t*>(&flag.target)) {
    auto v = ParseInt32(value);
    if (!v)
      return fmt::format("invalid value \"{}\" for flag -{}: not a 32-bit integer", value, name);
    **p = *v;
  } else if (auto* b = std::get_if<bool*>(&flag.target)) {
    auto v = ParseBool(value);
    if (!v) return fmt::format("invalid boolean value \"{}\" for -{}", value, name);
    **b = *v;
  } else {
    *std::get<std::string*>(flag.target) = std::string(value);
  }
  explicit_.insert(name);
  return std::nullopt;
}

// Parsing stops at the first argument that is not a flag, including a lone "-", and a bare "--" is
// consumed. One or two dashes mean the same. Example: ["-p", "3000", "--s=0", "x"] sets p to 3000
// from the next argument and s to 0 from the text after '=', then stops, leaving ["x"] as the
// rest.
FlagSet::Outcome FlagSet::TryParse(const std::vector<std::string>& args, std::string* complaint) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---p" or "-=3".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *complaint = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for usage only while no flag of that name is defined.
      if (name == "h" || name == "help") return Outcome::kHelp;
      *complaint = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    const Flag& flag = it->second;
    // A bool never takes the next argument, so in "-b false" the word false ends the flags and
    // lands in the rest.
    if (std::holds_alternative<bool*>(flag.target)) {
      if (!value) value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) {
        *complaint = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // The next argument is taken even if it starts with a dash, so "-p -5" sets -5.
      value = args[++i];
    }
    if (auto err = Set(name, flag, *value)) {
      *complaint = *err;
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string complaint;
  switch (TryParse(args, &complaint)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp: {
      const std::string usage = Usage();
      (void)!::write(STDERR_FILENO, usage.data(), usage.size());
      std::exit(0);
    }
    case Outcome::kError: {
      const std::string text = complaint + "\n" + Usage();
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      std::exit(2);
    }
  }
}

// Int and string flags show their type after the name; bools show none.
std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    const char* type = std::holds_alternative<int32_t*>(flag.target) ? " int"
                       : std::holds_alternative<bool*>(flag.target)  ? ""
                                                                     : " string";
    out += fmt::format("  -{}{}\n    \t{}\n", name, type, flag.usage);
  }
  return out;
}

// The prefix picks the base: "0x1F" is 31, "0b11" is 3, "0o17" and "017" are both 15. A lone "0"
// stays decimal, and "0x" with no digits fails.
std::optional<int32_t> ParseInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Stopping at max+1 keeps the sum from growing further and still lets "-2147483648" through
    // before negation.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Catches "+2147483648", which passed the earlier bound only because of the negative case.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// Only these exact spellings count; "yes" or "on" is rejected.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace platform
