// The audio relay program as operators run it: flags, configuration file, log file, signals,
// exit status, and two clients talking through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/process.hpp"
#include "tests/support/support.hpp"
#include "tests/voiceRelay/voice_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FreePort;
using testing_support::Init;
using testing_support::Process;
using testing_support::Reply;
using testing_support::UdpClient;

// Path of the built relay binary; TQ_BIN_DIR comes from the build, so the tests run whatever
// binary the build placed there.
const std::string kRelay = std::string(TQ_BIN_DIR) + "/voiceRelay";

// Writes `contents` to a temp file whose name carries the process id, so concurrent test processes
// do not share a file; an existing file of that name is overwritten, and the caller removes it.
std::string TempFile(const std::string& name, const std::string& contents) {
  const auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".tmp");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // the file is complete before its path is returned.
  std::ofstream(path) << contents;
  return path.string();
}

// Returns the whole file as a string; a file that cannot be opened yields an empty string, which
// the polling loop below treats as "not yet written".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the relay, waits for its start-up line and stops it with SIGTERM; returns standard error.
// (Should the port be taken, the relay logs that and ends by itself, also with status 0.)
std::string StartAndStop(const std::vector<std::string>& args) {
  // Waiting for "audioBitrate: " means the whole start-up header has been printed before the
  // signal is sent, so the returned output always includes it.
  Process p(kRelay, args);
  EXPECT_TRUE(p.WaitFor("audioBitrate: ")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  return p.Output();
}

// With no flags and no config file, the header shows every default and uses the slash-separated
// date format of standard-error logging.
TEST(VoiceRelayCli, DefaultStartupLine) {
  const std::string out = StartAndStop({});
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Audio server started version: 2\.0\n)"
                      R"(listenPort: 2403 connNumLimit: 1000 pairTimeoutSec: 30s )"
                      R"(audioBitrate: 96000\n)")))
      << out;
}

// The rows show the merge rule: an in-range flag wins; an out-of-range flag gives way to an
// in-range file value; otherwise the default applies. For example, -b 5000 is below 6000, so
// {"audioBitrate":64000} from the file yields 64000, while -b 128000 keeps 128000 over the same
// file.
TEST(VoiceRelayCli, FlagsAndConfigurationFileMerge) {
  const std::vector<testing_support::ConfigCase> cases = {
      {"bitrate out of range, no file",
       {"-p", "PORT", "-b", "5000"},
       nullptr,
       {"audioBitrate: 96000\n"}},
      {"file fills an out-of-range bitrate",
       {"-p", "PORT", "-b", "5000"},
       R"({"audioBitrate":64000})",
       {"audioBitrate: 64000\n"}},
      {"bitrate in range wins",
       {"-p", "PORT", "-b", "128000"},
       R"({"audioBitrate":64000})",
       {"audioBitrate: 128000\n"}},
      {"file fills the pair timeout",
       {"-p", "PORT", "-t", "0"},
       R"({"pairTimeoutSec":300})",
       {"pairTimeoutSec: 300s "}},
      {"file out of range: default",
       {"-p", "PORT", "-t", "0"},
       R"({"pairTimeoutSec":301})",
       {"pairTimeoutSec: 30s "}},
      {"file fills an out-of-range port",
       {"-p", "80"},
       R"({"listenPort":FILEPORT})",
       {"listenPort: FILEPORT ", "Audio server is listening to [::]:FILEPORT\n"}},
      {"port in range wins", {"-p", "PORT"}, R"({"listenPort":FILEPORT})", {"listenPort: PORT "}},
      {"every ranged key from the file at its low end",
       {"-p", "PORT"},
       R"({"connNumLimit":50,"pairTimeoutSec":5,"audioBitrate":6000})",
       {"connNumLimit: 50 ", "pairTimeoutSec: 5s ", "audioBitrate: 6000\n"}},
      {"out-of-range file values are ignored",
       {"-p", "PORT"},
       R"({"connNumLimit":10001,"pairTimeoutSec":4,"audioBitrate":512001})",
       {"connNumLimit: 1000 ", "pairTimeoutSec: 30s ", "audioBitrate: 96000\n"}},
      {"flags at their high end, in every form",
       {"--p", "PORT", "-n=10000", "--t=300", "-b", "512000"},
       nullptr,
       {"connNumLimit: 10000 ", "pairTimeoutSec: 300s ", "audioBitrate: 512000\n"}},
      {"keys in another letter case, unknown keys ignored",
       {"-p", "PORT"},
       R"({"AUDIOBITRATE":7000,"logPath":"/x","whatever":[1]})",
       {"audioBitrate: 7000\n"}},
      {"unparsable file ignored whole and logged",
       {"-p", "PORT"},
       R"({"connNumLimit":500,"audioBitrate":"64000"})",
       {"Failed to parse config file path: ", "connNumLimit: 1000 ", "audioBitrate: 96000\n"}},
      {"malformed JSON ignored",
       {"-p", "PORT"},
       R"({"connNumLimit":500)",
       {"Failed to parse config file path: ", "connNumLimit: 1000 "}},
      {"bad signKey logged, never shown",
       {"-p", "PORT"},
       R"({"signKey":"TOOSHORTsecret"})",
       {"Invalid signKey in config file path: "}},
  };
  // "audioBitrate: " is the line to wait for in each run; the last argument is the signKey text
  // from the final row, whose name says it must never be shown.
  testing_support::ExpectConfigTable(kRelay, cases, "audioBitrate: ", {}, "TOOSHORTsecret");
}

TEST(VoiceRelayCli, MissingConfigFileIsLoggedAndDefaultsApply) {
  const std::string port = std::to_string(FreePort());
  // A path that cannot be opened is logged with its error, and start-up continues with defaults
  // rather than failing.
  const std::string out = StartAndStop({"-p", port, "-c", "/nonexistent/tq.json"});
  EXPECT_NE(out.find("Failed to open config file path: /nonexistent/tq.json error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("connNumLimit: 1000 pairTimeoutSec: 30s audioBitrate: 96000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Audio server is listening to [::]:" + port + "\n"), std::string::npos);
}

// The file's signKey replaces the built-in one, so only datagrams signed with the file key are
// accepted.
TEST(VoiceRelayCli, TwoClientsTalkThroughTheProgramWithTheFilesSigningKey) {
  const std::string key = "zz0123456789abcdefgh";
  const std::string config = TempFile("voice-key", R"({"signKey":")" + key + R"("})");
  const uint16_t port = FreePort();
  Process p(kRelay, {"-p", std::to_string(port), "-b", "48000", "-c", config});
  ASSERT_TRUE(p.WaitFor("Audio server is listening")) << p.Output();

  UdpClient a, b;
  // Signed with the built-in key, which the file replaced: refused.
  a.SendTo(port, Init("A", "B", 0));
  // Init() signs with the built-in key; code 1 in the reply marks the refusal.
  EXPECT_EQ(Reply(a.Recv())->Code, 1);
  // Builds the same Init message as a client would, but signed with the file's key.
  auto signedWith = [&](const std::string& id, const std::string& other, int32_t role) {
    return testing_support::Datagram(
        testing_support::SignedMsg(voiceRelay::core::kindInit, id, other, role, 0, key));
  };
  a.SendTo(port, signedWith("A", "B", 0));
  b.SendTo(port, signedWith("B", "A", 1));
  // Both acknowledgements carry the -b value, 48000, not the default 96000.
  EXPECT_EQ(Reply(a.Recv())->AudioBitrate, 48000);
  EXPECT_EQ(Reply(b.Recv())->AudioBitrate, 48000);
  // Once paired, a datagram without the control prefix is forwarded unchanged to the other client.
  a.SendTo(port, "hello from A");
  EXPECT_EQ(b.Recv(), "hello from A");
  b.SendTo(port, "hello from B");
  EXPECT_EQ(a.Recv(), "hello from B");
  // The pairing line names role 1 first, then role 0.
  EXPECT_TRUE(p.WaitFor("Audio paired 1-B <-> 0-A bitrate=48000\n"));

  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0);
  // The key must never appear in the output, even after a full pairing and shutdown.
  EXPECT_EQ(p.Output().find(key), std::string::npos);
  std::filesystem::remove(config);
}

TEST(VoiceRelayCli, SignalsStopTheRelayCleanly) {
  // SCOPED_TRACE adds the signal number to any failure, so the two passes can be told apart.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string port = std::to_string(FreePort());
    Process p(kRelay, {"-p", port});
    ASSERT_TRUE(p.WaitFor("Audio server is listening to [::]:" + port + "\n")) << p.Output();
    p.Signal(sig);
    ASSERT_EQ(p.Wait(), 0);
    // The relay names SIGINT "interrupt" and SIGTERM "terminated" in its log.
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    // The pattern requires these lines in this order right after the listening line, with "Exit"
    // as the very last line ($).
    EXPECT_TRUE(std::regex_search(
        p.Output(), std::regex("listening to \\[::\\]:" + port + "\n.* Signal " + name +
                               R"( caught, ready to exit\n)"
                               R"(.* Audio server stopped\n.* Exit\n$)")))
        << p.Output();
  }
}

TEST(VoiceRelayCli, LogFileHoldsTimestampLinesAndIsEmptiedAtStart) {
  // The file starts with a stale line; regex_match below must cover the whole file, so it passes
  // only if the relay emptied the file at start.
  const std::string log = TempFile("voice-log", "stale line from before\n");
  const std::string port = std::to_string(FreePort());
  Process p(kRelay, {"-p", port, "-l", log, "-c", "/nonexistent/tq.json"});
  // Polls the file for up to 500 × 10 ms = 5 s until the listening line has been written, so the
  // signal cannot arrive before start-up ends.
  for (int i = 0; i < 500 && ReadFile(log).find("Audio server is listening") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0);
  // With -l set, every line goes to the file and none to standard error.
  EXPECT_EQ(p.Output(), "");  // nothing on standard error
  // File log lines differ from standard-error ones: a dash-separated date with milliseconds, alone
  // on its own line before each message.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\n)";
  const std::string contents = ReadFile(log);
  EXPECT_TRUE(std::regex_match(
      contents,
      std::regex(stamp + "Failed to open config file path: /nonexistent/tq.json error: .*\n" +
                 stamp + "Audio server started version: 2.0\nlistenPort: " + port +
                 " connNumLimit: 1000 pairTimeoutSec: 30s audioBitrate: 96000\n" + stamp +
                 "Audio server is listening to \\[::\\]:" + port + "\n" + stamp +
                 "Signal interrupt caught, ready to exit\n" + stamp + "Audio server stopped\n" +
                 stamp + "Exit\n")))
      << contents;
  std::filesystem::remove(log);
}

// When the log file cannot be created, the error and every later line go to standard error, and
// the relay still starts.
TEST(VoiceRelayCli, UncreatableLogFileFallsBackToStandardError) {
  const std::string out =
      StartAndStop({"-p", std::to_string(FreePort()), "-l", "/nonexistent/x.log"});
  EXPECT_NE(out.find("Failed to create log writer path: /nonexistent/x.log error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Audio server started version: 2.0"), std::string::npos);
}

// A port already bound by another relay makes the second one end by itself with status 0.
TEST(VoiceRelayCli, TakenPortFailsToStartWithStatusZero) {
  const uint16_t port = FreePort();
  Process first(kRelay, {"-p", std::to_string(port)});
  ASSERT_TRUE(first.WaitFor("Audio server is listening"));
  Process second(kRelay, {"-p", std::to_string(port)});
  // No signal is sent: the second process exits on its own after the bind fails.
  ASSERT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Output().find("Failed to start audio server error: listen udp :" +
                                 std::to_string(port) + ": Address already in use\n"),
            std::string::npos)
      << second.Output();
  // The failed start skips the normal shutdown sequence, so no "Exit" line is written.
  EXPECT_EQ(second.Output().find("Exit"), std::string::npos);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// Each argument list is malformed in its own way (unknown flag, non-numeric value, missing value,
// value too large for an int, "-k"); each must exit 2, print usage and never start the server.
TEST(VoiceRelayCli, MalformedCommandLineExitsTwo) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-x"}, {"-b", "abc"}, {"-t"}, {"-n", "99999999999"}, {"-k"}}) {
    Process p(kRelay, args);
    ASSERT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Output().find("Usage of voiceRelay:"), std::string::npos);
    EXPECT_EQ(p.Output().find("Audio server started"), std::string::npos);
  }
}

// -h prints the flag list with each range and default, exits 0 and does not start the server.
TEST(VoiceRelayCli, HelpExitsZeroWithEveryFlag) {
  Process p(kRelay, {"-h"});
  ASSERT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  for (const char* text : {
           "-b int\n    \tOpus bitrate (bps), from 6000 to 512000, defaults to 96000\n",
           "-c string\n    \tPath to the config file, default to empty\n",
           "-l string\n    \tPath to the log file, defaults to empty string\n",
           "-n int\n    \tClient number limit, from 50 to 10000, defaults to 1000\n",
           "-p int\n    \tListen port, from 1024 to 65535, defaults to 2403\n",
           "-t int\n    \tPair timeout seconds, from 5s to 300s, defaults to 30s\n",
       }) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  EXPECT_EQ(out.find("Audio server started"), std::string::npos);
}

}  // namespace
