/*
 * Turns the command line and an optional JSON configuration file into the server's final Settings.
 * initConfig runs the steps in a fixed order: it defines and parses the flags, opens the log file,
 * and merges the file's values into any setting the flags left unset or out of range. It then
 * pulls every number into its range and resolves the signing key. Numeric flags default to 0 so
 * that a value nobody set can be recognised and replaced later. The silence timeout is the
 * exception: 0 there can also mean disabled, so a separate boolean records whether it was set
 * explicitly.
 */
#include "server/config.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "proto/sign.hpp"
#include "utils/entry.hpp"

namespace server {

using utils::DefaultRanged;
using utils::MergeRanged;

// Every numeric flag is registered with 0 rather than its documented default, so MergeConfig and
// ApplyDefaults can treat 0 as unset while the help text still names the real default. The relay
// ports say 0 because ApplyDefaults never replaces them.
void DefineFlags(platform::FlagSet& f, Settings& s) {
  f.String("c", &s.configFilePath, "", "Path to the config file, default to empty");
  f.Int("p", &s.listenPort, 0,
        fmt::format("Listen port, from {} to {}, defaults to {}", minListenPort, maxListenPort,
                    defaultListenPort));
  f.Int("n", &s.connNumLimit, 0,
        fmt::format("Connection number limit, from {} to {}, defaults to {}", minConnNum,
                    maxConnNum, defaultConnNum));
  f.Bool("k", &s.packetServerEnabled, false, "Enable packet server, defaults to false");
  f.Int("t", &s.pairTimeoutSec, 0,
        fmt::format("Pair timeout seconds, from {}s to {}s, defaults to {}s", minPairTimeoutSec,
                    maxPairTimeoutSec, defaultPairTimeoutSec));
  f.Int("s", &s.silenceTimeoutSec, 0,
        fmt::format("Client silence timeout seconds, 0 disables timeout, from {}s to {}s, "
                    "defaults to {}s",
                    minSilenceTimeoutSec, maxSilenceTimeoutSec, defaultSilenceTimeoutSec));
  f.String("l", &s.logPath, "", "Path to the log file, defaults to empty string");
  f.String("d", &s.fileRelayAddr, "",
           "Address of the data transfer server, defaults to empty string");
  f.Int("P", &s.fileRelayPort, 0,
        fmt::format("Data transfer server port, from {} to {}, defaults to 0", minListenPort,
                    maxListenPort));
  f.String("a", &s.voiceRelayAddr, "",
           "Address of the audio transfer server, defaults to empty string");
  f.Int("A", &s.voiceRelayPort, 0,
        fmt::format("Audio transfer server port, from {} to {}, defaults to 0", minListenPort,
                    maxListenPort));
  f.Bool("v", &s.verbose, false, "Verbose log mode, default off");
  f.Bool("q", &s.quickIdEnabled, true, "Enable quick id mode, default true");
  f.Int("T", &s.quickIdTTL, 0,
        fmt::format("Quick id TTL seconds, from {} to {}, defaults to {}", minQuickIdTTLSec,
                    maxQuickIdTTLSec, defaultQuickIdTTLSec));
  f.Int("M", &s.quickIdMaxTries, 0,
        fmt::format("Quick id max tries, from {} to {}, defaults to {}", minQuickIdMaxTries,
                    maxQuickIdMaxTries, defaultQuickIdMaxTries));
  f.Int("C", &s.quickIdCleanupSec, 0,
        fmt::format("Quick id cleanup interval seconds, from {} to {}, defaults to {}",
                    minQuickIdCleanupSec, maxQuickIdCleanupSec, defaultQuickIdCleanupSec));
}

// Accepts 0 as well as 60..900, so a file can disable the silence timeout; a file value of 30
// fails this check and is ignored.
bool isValidSilenceTimeoutSec(int32_t value) {
  return value == 0 || utils::InRange(value, minSilenceTimeoutSec, maxSilenceTimeoutSec);
}

// Worked cases: -s 0 makes explicitlySet true and returns 0, meaning disabled. With no flag and no
// file the value stays 0 and unset, which is outside 60..900, so it becomes 300. -s 30 is explicit
// but neither 0 nor in range, so it also becomes 300.
int32_t resolveSilenceTimeoutSec(int32_t value, bool explicitlySet) {
  if (explicitlySet && value == 0) return 0;
  if (!utils::InRange(value, minSilenceTimeoutSec, maxSilenceTimeoutSec)) {
    return defaultSilenceTimeoutSec;
  }
  return value;
}

void MergeConfig(Settings& s, const TQConfig& c, const std::set<std::string>& explicitFlags,
                 bool& silenceTimeoutExplicit) {
  MergeRanged(s.listenPort, c.ListenPort, minListenPort, maxListenPort);
  MergeRanged(s.connNumLimit, c.ConnNumLimit, minConnNum, maxConnNum);
  MergeRanged(s.pairTimeoutSec, c.PairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec);
  // The file's value is used only when -s was not given and the key is present and valid. Taking
  // it marks the value explicit, so a file value of 0 survives ApplyDefaults as disabled.
  if (!silenceTimeoutExplicit && c.SilenceTimeoutSec &&
      isValidSilenceTimeoutSec(*c.SilenceTimeoutSec)) {
    s.silenceTimeoutSec = *c.SilenceTimeoutSec;
    silenceTimeoutExplicit = true;
  }
  // A relay address given on the command line wins; the file fills it only when the flag was left
  // empty.
  if (s.fileRelayAddr.empty() && !c.FileRelayAddr.empty()) s.fileRelayAddr = c.FileRelayAddr;
  MergeRanged(s.fileRelayPort, c.FileRelayPort, minListenPort, maxListenPort);
  if (s.voiceRelayAddr.empty() && !c.VoiceRelayAddr.empty()) s.voiceRelayAddr = c.VoiceRelayAddr;
  MergeRanged(s.voiceRelayPort, c.VoiceRelayPort, minListenPort, maxListenPort);
  // The file can switch verbose mode on; -v given on the command line always wins.
  if (!explicitFlags.contains("v") && c.Verbose) s.verbose = true;
  // QuickIdEnabled is optional in the file so the file can switch quick ids off as well as on,
  // which a plain bool could not tell apart from an absent key. It applies only when -q was not
  // given.
  if (!explicitFlags.contains("q") && c.QuickIdEnabled) s.quickIdEnabled = *c.QuickIdEnabled;
  MergeRanged(s.quickIdTTL, c.QuickIdTTL, minQuickIdTTLSec, maxQuickIdTTLSec);
  MergeRanged(s.quickIdMaxTries, c.QuickIdMaxTries, minQuickIdMaxTries, maxQuickIdMaxTries);
  MergeRanged(s.quickIdCleanupSec, c.QuickIdCleanupSec, minQuickIdCleanupSec, maxQuickIdCleanupSec);
}

void ApplyDefaults(Settings& s, bool silenceTimeoutExplicit) {
  DefaultRanged(s.listenPort, minListenPort, maxListenPort, defaultListenPort);
  DefaultRanged(s.connNumLimit, minConnNum, maxConnNum, defaultConnNum);
  DefaultRanged(s.pairTimeoutSec, minPairTimeoutSec, maxPairTimeoutSec, defaultPairTimeoutSec);
  DefaultRanged(s.quickIdTTL, minQuickIdTTLSec, maxQuickIdTTLSec, defaultQuickIdTTLSec);
  DefaultRanged(s.quickIdMaxTries, minQuickIdMaxTries, maxQuickIdMaxTries, defaultQuickIdMaxTries);
  DefaultRanged(s.quickIdCleanupSec, minQuickIdCleanupSec, maxQuickIdCleanupSec,
                defaultQuickIdCleanupSec);
  // This runs after the merge, so a silence timeout that neither flag nor file set becomes 300
  // here.
  s.silenceTimeoutSec = resolveSilenceTimeoutSec(s.silenceTimeoutSec, silenceTimeoutExplicit);
  // The relay ports get no default: whatever the flag and the file left is passed on.
}

std::unique_ptr<utils::TQLogWriter> initConfig(const std::vector<std::string>& args, Settings& s) {
  platform::FlagSet flags("server");
  DefineFlags(flags, s);
  flags.Parse(args);
  const auto& explicitFlags = flags.Explicit();
  bool silenceTimeoutExplicit = explicitFlags.contains("s");

  // The log file is opened before the configuration file is read, so its path comes only from -l;
  // the file has no log key.
  auto logWriter = utils::OpenLogFile(s.logPath);

  TQConfig file;
  // A failed load skips the merge but not ApplyDefaults, so the server still gets its ranged
  // defaults.
  if (!s.configFilePath.empty() && utils::LoadConfigFile(s.configFilePath, file)) {
    MergeConfig(s, file, explicitFlags, silenceTimeoutExplicit);
  }
  ApplyDefaults(s, silenceTimeoutExplicit);
  // The signing key is resolved only after the merge, from the file's signKey (empty when no file
  // was read), the protocol's control key and the configuration path.
  s.signKey = utils::ResolveSignKey(file.SignKey, proto::ControlSignKey, s.configFilePath);
  return logWriter;
}

std::string StartupLine(const Settings& s) {
  return fmt::format(
      "Server started version: {}\nlistenPort: {} connNumLimit: {} packetServerEnabled: {} "
      "pairTimeoutSec: {}s silenceTimeoutSec: {}s fileRelay={}:{} voiceRelay={}:{} "
      "quickIdEnabled: {} quickIdTTL: {}s quickIdMaxTries: {} quickIdCleanup: {}s verbose: {}",
      ServerVersion, s.listenPort, s.connNumLimit, s.packetServerEnabled, s.pairTimeoutSec,
      s.silenceTimeoutSec, s.fileRelayAddr, s.fileRelayPort, s.voiceRelayAddr, s.voiceRelayPort,
      s.quickIdEnabled, s.quickIdTTL, s.quickIdMaxTries, s.quickIdCleanupSec, s.verbose);
}

}  // namespace server
