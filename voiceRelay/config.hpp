#pragma once

// The audio relay's settings: flags, the optional configuration file, and the rules that merge
// them and bring every number into its range.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "utils/log_writer.hpp"

namespace voiceRelay {

inline constexpr int32_t minListenPort = 1024;
inline constexpr int32_t maxListenPort = 65535;
inline constexpr int32_t defaultListenPort = 2403;
inline constexpr int32_t minConnNum = 50;
inline constexpr int32_t maxConnNum = 10000;
inline constexpr int32_t defaultConnNum = 1000;
inline constexpr int32_t minPairTimeoutSec = 5;
inline constexpr int32_t maxPairTimeoutSec = 300;
inline constexpr int32_t defaultPairTimeoutSec = 30;
inline constexpr int32_t minAudioBitrate = 6000;
inline constexpr int32_t maxAudioBitrate = 512000;
inline constexpr int32_t defaultAudioBitrate = 96000;

// The configuration file: one JSON object, every key optional.
struct TQConfig {
  int32_t ListenPort = 0;
  int32_t ConnNumLimit = 0;
  int32_t PairTimeoutSec = 0;
  int32_t AudioBitrate = 0;
  std::string SignKey;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    using C = TQConfig;
    return std::tuple{
        json::Bind("listenPort", &C::ListenPort), json::Bind("connNumLimit", &C::ConnNumLimit),
        json::Bind("pairTimeoutSec", &C::PairTimeoutSec),
        json::Bind("audioBitrate", &C::AudioBitrate), json::Bind("signKey", &C::SignKey)};
  }
};

// The final settings, one per flag, and the signing key.
struct Settings {
  std::string configFilePath;
  int32_t listenPort = 0;
  int32_t connNumLimit = 0;
  int32_t pairTimeoutSec = 0;
  int32_t audioBitrate = 0;
  std::string logPath;
  std::string signKey;
};

// Defines every flag with its help text on `flags`, bound to the fields of `s`.
void DefineFlags(platform::FlagSet& flags, Settings& s);

// Merges a parsed configuration file into the flag values: a flag in range wins.
void MergeConfig(Settings& s, const TQConfig& file);

// Brings every setting into its range.
void ApplyDefaults(Settings& s);

// Parses the command line (exits 2 on a malformed one), opens the log file, reads the
// configuration file and fills `s` with the final settings. Returns the log writer, if any,
// which must outlive logging.
std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s);

// The start-up line.
std::string StartupLine(const Settings& s);

}  // namespace voiceRelay
