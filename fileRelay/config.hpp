#pragma once

// The file relay's settings: flags, the optional configuration file, and the rules that merge
// them and bring every number into its range.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/flags.hpp"
#include "platform/json.hpp"
#include "utils/log_writer.hpp"

namespace fileRelay {

inline constexpr int32_t minListenPort = 1024;
inline constexpr int32_t maxListenPort = 65535;
inline constexpr int32_t defaultListenPort = 2402;
inline constexpr int32_t minConnNum = 50;
inline constexpr int32_t maxConnNum = 10000;
inline constexpr int32_t defaultConnNum = 1000;
inline constexpr int32_t minPairTimeoutSec = 5;
inline constexpr int32_t maxPairTimeoutSec = 60;
inline constexpr int32_t defaultPairTimeoutSec = 30;
inline constexpr int32_t defaultFileSizeLimit = 10;
inline constexpr int32_t minTransferIdleSec = 10;
inline constexpr int32_t maxTransferIdleSec = 600;
inline constexpr int32_t defaultTransferIdleSec = 60;
inline constexpr int32_t minTransferMaxDurationSec = 60;
inline constexpr int32_t maxTransferMaxDurationSec = 21600;
inline constexpr int32_t defaultTransferMaxDurationSec = 1800;

// The configuration file: one JSON object, every key optional (absent reads as 0).
struct TQConfig {
  int32_t ListenPort = 0;
  int32_t ConnNumLimit = 0;
  int32_t PairTimeoutSec = 0;
  int32_t FileSizeLimit = 0;
  int32_t TransferIdleSec = 0;
  int32_t TransferMaxDurationSec = 0;
  std::string SignKey;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    using C = TQConfig;
    return std::tuple{json::Bind("listenPort", &C::ListenPort),
                      json::Bind("connNumLimit", &C::ConnNumLimit),
                      json::Bind("pairTimeoutSec", &C::PairTimeoutSec),
                      json::Bind("fileSizeLimit", &C::FileSizeLimit),
                      json::Bind("transferIdleSec", &C::TransferIdleSec),
                      json::Bind("transferMaxDurationSec", &C::TransferMaxDurationSec),
                      json::Bind("signKey", &C::SignKey)};
  }
};

struct Settings {
  std::string configFilePath;
  int32_t listenPort = 0;
  int32_t connNumLimit = 0;
  int32_t pairTimeoutSec = 0;
  int32_t fileSizeLimit = defaultFileSizeLimit;
  int32_t transferIdleSec = 0;
  int32_t transferMaxDurationSec = 0;
  std::string logPath;
  std::string signKey;
};

void DefineFlags(platform::FlagSet& flags, Settings& s);

// The file's value when -s was not given and a file was parsed with a value of 0 or more, else
// the flag's; a negative result becomes the default.
int32_t resolveFileSizeLimit(int32_t current, bool explicitlySet, int32_t configValue,
                             bool hasConfig);

// Parses the command line (exits 2 on a malformed one), opens the log file, reads the
// configuration file and fills `s` with the final settings. Returns the log writer, if any,
// which must outlive logging.
std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s);

std::string StartupLine(const Settings& s);

}  // namespace fileRelay
