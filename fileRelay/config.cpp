/*
 * Builds the relay's Settings from the command line and an optional JSON configuration file.
 * DefineFlags ties each flag to a Settings field and writes that field's starting value.
 * initConfig must run that first, then parse, then open the log, then fold in the file's values
 * through MergeRanged only when a path was given and the file loaded. After that it brings every
 * ranged field into range through DefaultRanged, resolves the file size limit and the sign key,
 * and returns the log writer. StartupLine formats the final values for the first log line.
 */
#include "fileRelay/config.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "proto/sign.hpp"
#include "utils/entry.hpp"

namespace fileRelay {

using utils::DefaultRanged;
using utils::MergeRanged;

void DefineFlags(platform::FlagSet& f, Settings& s) {
  // An empty path means no file is read, since initConfig tests for emptiness before loading.
  f.String("c", &s.configFilePath, "", "Path to the config file, default to empty");
  // The ranged flags start at 0, not at their documented default: 0 is below every one of their
  // minimums, and the later DefaultRanged step is handed the default to use.
  f.Int("p", &s.listenPort, 0,
        fmt::format("Listen port, from {} to {}, defaults to {}", minListenPort, maxListenPort,
                    defaultListenPort));
  f.Int("n", &s.connNumLimit, 0,
        fmt::format("Connection number limit, from {} to {}, defaults to {}", minConnNum,
                    maxConnNum, defaultConnNum));
  f.Int("t", &s.pairTimeoutSec, 0,
        fmt::format("Pair timeout seconds, from {}s to {}s, defaults to {}s", minPairTimeoutSec,
                    maxPairTimeoutSec, defaultPairTimeoutSec));
  // Only this number starts at its real default, because 0 here means "no limit" and cannot double
  // as "not given"; initConfig tells the two apart through the flag set's explicit names instead.
  f.Int("s", &s.fileSizeLimit, defaultFileSizeLimit,
        fmt::format("Maximum file size allowed (MB), defaults to {}MB, use 0 to disable",
                    defaultFileSizeLimit));
  f.Int("i", &s.transferIdleSec, 0,
        fmt::format("Transfer idle timeout seconds, from {}s to {}s, defaults to {}s",
                    minTransferIdleSec, maxTransferIdleSec, defaultTransferIdleSec));
  f.Int("m", &s.transferMaxDurationSec, 0,
        fmt::format("Maximum transfer duration seconds, from {}s to {}s, defaults to {}s",
                    minTransferMaxDurationSec, maxTransferMaxDurationSec,
                    defaultTransferMaxDurationSec));
  f.String("l", &s.logPath, "", "Path to the log file, defaults to empty string");
}

int32_t resolveFileSizeLimit(int32_t current, bool explicitlySet, int32_t configValue,
                             bool hasConfig) {
  int32_t v = current;
  if (!explicitlySet && hasConfig && configValue >= 0) v = configValue;
  // Example: with -s absent and the file saying 0, the result is 0 (no limit). With the file
  // saying -1, the flag's 10 is kept. With -s=-5 given, the result becomes the default, 10.
  return v < 0 ? defaultFileSizeLimit : v;
}

std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s) {
  platform::FlagSet flags("fileRelay");
  DefineFlags(flags, s);
  flags.Parse(args);
  // Explicit names only flags that appeared on the command line, so "-s 10" counts as set even
  // though it equals the default.
  const bool sizeExplicit = flags.Explicit().contains("s");

  auto logWriter = utils::OpenLogFile(s.logPath);

  // Without a loaded file this stays default-constructed, with zeros and an empty SignKey, yet the
  // two steps below still read it; hasConfig is what keeps its FileSizeLimit from being taken.
  TQConfig file;
  bool hasConfig = false;
  if (!s.configFilePath.empty() && utils::LoadConfigFile(s.configFilePath, file)) {
    hasConfig = true;
    MergeRanged(s.listenPort, file.ListenPort, minListenPort, maxListenPort);
    MergeRanged(s.connNumLimit, file.ConnNumLimit, minConnNum, maxConnNum);
    MergeRanged(s.pairTimeoutSec, file.PairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec);
    MergeRanged(s.transferIdleSec, file.TransferIdleSec, minTransferIdleSec, maxTransferIdleSec);
    MergeRanged(s.transferMaxDurationSec, file.TransferMaxDurationSec, minTransferMaxDurationSec,
                maxTransferMaxDurationSec);
  }
  // Runs whether or not a file was read, so values coming only from flags are ranged too.
  DefaultRanged(s.listenPort, minListenPort, maxListenPort, defaultListenPort);
  DefaultRanged(s.connNumLimit, minConnNum, maxConnNum, defaultConnNum);
  DefaultRanged(s.pairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec, defaultPairTimeoutSec);
  DefaultRanged(s.transferIdleSec, minTransferIdleSec, maxTransferIdleSec, defaultTransferIdleSec);
  DefaultRanged(s.transferMaxDurationSec, minTransferMaxDurationSec, maxTransferMaxDurationSec,
                defaultTransferMaxDurationSec);
  s.fileSizeLimit =
      resolveFileSizeLimit(s.fileSizeLimit, sizeExplicit, file.FileSizeLimit, hasConfig);
  s.signKey = utils::ResolveSignKey(file.SignKey, proto::DataSignKey, s.configFilePath);
  return logWriter;
}

// The sign key and the file paths are left out of this line.
std::string StartupLine(const Settings& s) {
  return fmt::format(
      "Data server started version: {}\nlistenPort: {} connNumLimit: {} pairTimeoutSec: {}s "
      "fileSizeLimit: {}M transferIdleSec: {}s transferMaxDurationSec: {}s",
      ServerVersion, s.listenPort, s.connNumLimit, s.pairTimeoutSec, s.fileSizeLimit,
      s.transferIdleSec, s.transferMaxDurationSec);
}

}  // namespace fileRelay
