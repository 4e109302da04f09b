#pragma once

// The control server's settings: flags, the optional configuration file, and the rules that
// merge them and bring every number into its range.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "utils/log_writer.hpp"

namespace server {

inline constexpr int32_t minListenPort = 1024;
inline constexpr int32_t maxListenPort = 65535;
inline constexpr int32_t defaultListenPort = 2401;
inline constexpr int32_t minConnNum = 50;
inline constexpr int32_t maxConnNum = 10000;
inline constexpr int32_t defaultConnNum = 1000;
inline constexpr int32_t minPairTimeoutSec = 10;
inline constexpr int32_t maxPairTimeoutSec = 180;
inline constexpr int32_t defaultPairTimeoutSec = 60;
inline constexpr int32_t minSilenceTimeoutSec = 60;
inline constexpr int32_t maxSilenceTimeoutSec = 900;
inline constexpr int32_t defaultSilenceTimeoutSec = 300;
inline constexpr int32_t minQuickIdTTLSec = 10;
inline constexpr int32_t maxQuickIdTTLSec = 600;
inline constexpr int32_t defaultQuickIdTTLSec = 120;
inline constexpr int32_t minQuickIdMaxTries = 1;
inline constexpr int32_t maxQuickIdMaxTries = 100;
inline constexpr int32_t defaultQuickIdMaxTries = 20;
inline constexpr int32_t minQuickIdCleanupSec = 5;
inline constexpr int32_t maxQuickIdCleanupSec = 300;
inline constexpr int32_t defaultQuickIdCleanupSec = 30;

// The configuration file: one JSON object, every key optional.
struct TQConfig {
  int32_t ListenPort = 0;
  int32_t ConnNumLimit = 0;
  int32_t PairTimeoutSec = 0;
  std::optional<int32_t> SilenceTimeoutSec;
  std::string FileRelayAddr;
  int32_t FileRelayPort = 0;
  std::string VoiceRelayAddr;
  int32_t VoiceRelayPort = 0;
  bool Verbose = false;
  std::optional<bool> QuickIdEnabled;
  int32_t QuickIdTTL = 0;
  int32_t QuickIdMaxTries = 0;
  int32_t QuickIdCleanupSec = 0;
  std::string SignKey;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    using C = TQConfig;
    return std::tuple{json::Bind("listenPort", &C::ListenPort),
                      json::Bind("connNumLimit", &C::ConnNumLimit),
                      json::Bind("pairTimeoutSec", &C::PairTimeoutSec),
                      json::Bind("silenceTimeoutSec", &C::SilenceTimeoutSec),
                      json::Bind("fileRelayAddr", &C::FileRelayAddr),
                      json::Bind("fileRelayPort", &C::FileRelayPort),
                      json::Bind("voiceRelayAddr", &C::VoiceRelayAddr),
                      json::Bind("voiceRelayPort", &C::VoiceRelayPort),
                      json::Bind("verbose", &C::Verbose),
                      json::Bind("quickIdEnabled", &C::QuickIdEnabled),
                      json::Bind("quickIdTTL", &C::QuickIdTTL),
                      json::Bind("quickIdMaxTries", &C::QuickIdMaxTries),
                      json::Bind("quickIdCleanupInterval", &C::QuickIdCleanupSec),
                      json::Bind("signKey", &C::SignKey)};
  }
};

// The final settings, one per flag.
struct Settings {
  std::string configFilePath;
  int32_t listenPort = 0;
  int32_t connNumLimit = 0;
  bool packetServerEnabled = false;
  int32_t pairTimeoutSec = 0;
  int32_t silenceTimeoutSec = 0;
  std::string logPath;
  std::string fileRelayAddr;
  int32_t fileRelayPort = 0;
  std::string voiceRelayAddr;
  int32_t voiceRelayPort = 0;
  bool verbose = false;
  bool quickIdEnabled = true;
  int32_t quickIdTTL = 0;
  int32_t quickIdMaxTries = 0;
  int32_t quickIdCleanupSec = 0;
  std::string signKey;
};

// Defines every flag with its help text on `flags`, bound to the fields of `s`.
void DefineFlags(platform::FlagSet& flags, Settings& s);

// Merges a parsed configuration file into the flag values (a flag in range wins), given the
// names of the flags the command line set.
void MergeConfig(Settings& s, const TQConfig& file, const std::set<std::string>& explicitFlags,
                 bool& silenceTimeoutExplicit);

// Brings every setting into its range.
void ApplyDefaults(Settings& s, bool silenceTimeoutExplicit);

// 0 when explicitly disabled; otherwise a value outside 60..900 becomes 300.
int32_t resolveSilenceTimeoutSec(int32_t value, bool explicitlySet);

bool isValidSilenceTimeoutSec(int32_t value);

// Parses the command line (exits 2 on a malformed one), opens the log file, reads the
// configuration file and fills `s` with the final settings. Returns the log writer, if any,
// which must outlive logging.
std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s);

// The start-up line.
std::string StartupLine(const Settings& s);

}  // namespace server
