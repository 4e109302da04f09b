#pragma once

// What every program's entry point does the same way: the log file, the configuration file, the
// ranged-setting merge and the signing-key setting.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "utils/log_writer.hpp"

namespace utils {

// With a non-empty path: creates the log file and sends all further log output there without a
// prefix. A failure is logged to standard error and logging stays there. The writer must live as
// long as logging goes on.
std::unique_ptr<TQLogWriter> OpenLogFile(const std::string& path);

// Reads the whole configuration file. Returns false (and logs why) when it can not be opened.
bool ReadConfigFile(const std::string& path, std::string* contents);

// Reads `path` into `config`. Returns false when the file is missing, unreadable or not valid
// for the record; each failure is logged and nothing from the file is applied.
template <class Config>
bool LoadConfigFile(const std::string& path, Config& config) {
  std::string contents;
  if (!ReadConfigFile(path, &contents)) return false;
  Config parsed;
  if (auto err = platform::json::Decode(contents, parsed, "config")) {
    platform::Log("Failed to parse config file path: {} error: {}", path, err);
    return false;
  }
  config = std::move(parsed);
  return true;
}

inline bool InRange(int32_t v, int32_t lo, int32_t hi) {
  return v >= lo && v <= hi;
}

// A flag value inside its range wins; otherwise an in-range value from the file.
inline void MergeRanged(int32_t& flag, int32_t file, int32_t lo, int32_t hi) {
  if (!InRange(flag, lo, hi) && InRange(file, lo, hi)) flag = file;
}

// A value still outside its range after the merge takes the default.
inline void DefaultRanged(int32_t& v, int32_t lo, int32_t hi, int32_t def) {
  if (!InRange(v, lo, hi)) v = def;
}

// True when `key` can serve as a signing key: 20 lowercase ASCII letters or digits.
bool IsValidSignKey(std::string_view key);

// The signing key to use: the file's "signKey" when it is 20 lowercase letters or digits, else
// the built-in key (a bad value is logged, never the key itself).
std::string ResolveSignKey(const std::string& fromFile, std::string_view builtIn,
                           const std::string& configPath);

}  // namespace utils
