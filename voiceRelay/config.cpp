/*
 * Builds the audio relay's settings in a fixed order: flags are parsed, the log file is opened,
 * the configuration file fills only numbers whose flag is out of range, defaults fill what is
 * still out of range, and the signing key comes from the file or the built-in key.
 */
#include "voiceRelay/config.hpp"

#include <fmt/format.h>

#include "proto/sign.hpp"
#include "utils/entry.hpp"

namespace voiceRelay {

using utils::DefaultRanged;
using utils::MergeRanged;

void DefineFlags(platform::FlagSet& f, Settings& s) {
  f.String("c", &s.configFilePath, "", "Path to the config file, default to empty");
  // Every numeric flag defaults to 0, which is below each minimum, so an unset flag counts as
  // absent in MergeConfig.
  f.Int("p", &s.listenPort, 0,
        fmt::format("Listen port, from {} to {}, defaults to {}", minListenPort, maxListenPort,
                    defaultListenPort));
  f.Int("n", &s.connNumLimit, 0,
        fmt::format("Client number limit, from {} to {}, defaults to {}", minConnNum, maxConnNum,
                    defaultConnNum));
  f.Int("t", &s.pairTimeoutSec, 0,
        fmt::format("Pair timeout seconds, from {}s to {}s, defaults to {}s", minPairTimeoutSec,
                    maxPairTimeoutSec, defaultPairTimeoutSec));
  f.Int("b", &s.audioBitrate, 0,
        fmt::format("Opus bitrate (bps), from {} to {}, defaults to {}", minAudioBitrate,
                    maxAudioBitrate, defaultAudioBitrate));
  f.String("l", &s.logPath, "", "Path to the log file, defaults to empty string");
}

void MergeConfig(Settings& s, const TQConfig& c) {
  // Example: -p 80 with listenPort 3000 in the file gives 3000; -p 80 with no port in the file
  // stays 80 until ApplyDefaults sets 2403.
  MergeRanged(s.listenPort, c.ListenPort, minListenPort, maxListenPort);
  MergeRanged(s.connNumLimit, c.ConnNumLimit, minConnNum, maxConnNum);
  MergeRanged(s.pairTimeoutSec, c.PairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec);
  MergeRanged(s.audioBitrate, c.AudioBitrate, minAudioBitrate, maxAudioBitrate);
}

void ApplyDefaults(Settings& s) {
  DefaultRanged(s.listenPort, minListenPort, maxListenPort, defaultListenPort);
  DefaultRanged(s.connNumLimit, minConnNum, maxConnNum, defaultConnNum);
  DefaultRanged(s.pairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec, defaultPairTimeoutSec);
  DefaultRanged(s.audioBitrate, minAudioBitrate, maxAudioBitrate, defaultAudioBitrate);
}

std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s) {
  platform::FlagSet flags("voiceRelay");
  DefineFlags(flags, s);
  flags.Parse(args);

  // Opened before the configuration file is read, so errors from reading it are logged to the
  // file.
  auto logWriter = utils::OpenLogFile(s.logPath);

  TQConfig file;
  if (!s.configFilePath.empty() && utils::LoadConfigFile(s.configFilePath, file)) {
    MergeConfig(s, file);
  }
  ApplyDefaults(s);
  // file stays default-constructed when no path is given or loading fails, so SignKey is then
  // empty and the built-in key is used.
  s.signKey = utils::ResolveSignKey(file.SignKey, proto::DataSignKey, s.configFilePath);
  return logWriter;
}

std::string StartupLine(const Settings& s) {
  return fmt::format(
      "Audio server started version: {}\nlistenPort: {} connNumLimit: {} pairTimeoutSec: {}s "
      "audioBitrate: {}",
      ServerVersion, s.listenPort, s.connNumLimit, s.pairTimeoutSec, s.audioBitrate);
}

}  // namespace voiceRelay
