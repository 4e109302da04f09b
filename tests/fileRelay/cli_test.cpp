// The file relay program as operators run it: flags, configuration file, signals, exit status.

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/process.hpp"
#include "tests/support/support.hpp"

namespace {

using testing_support::FreePort;
using testing_support::Process;
using testing_support::StartAndStop;
using testing_support::TempFile;

// Every test in this file spawns this binary, built under TQ_BIN_DIR.
const std::string kRelay = std::string(TQ_BIN_DIR) + "/fileRelay";

TEST(FileRelayCli, DefaultStartupLine) {
  std::optional<int> status;
  // "transferMaxDurationSec" is the last key on the relay's start-up line. With no flags the relay
  // takes its default port 2402, which must be free.
  const std::string out = StartAndStop(kRelay, {}, "transferMaxDurationSec", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(R"(\d{2}:\d{2}:\d{2} Data server started version: 3\.0\n)"
                 R"(listenPort: 2402 connNumLimit: 1000 pairTimeoutSec: 30s )"
                 R"(fileSizeLimit: 10M transferIdleSec: 60s transferMaxDurationSec: 1800s\n)")))
      << out;
}

TEST(FileRelayCli, FlagsAndConfigurationFileMerge) {
  // The rows fix the merge rules. An out-of-range -t 120 falls back to the file or 30 s. An -s
  // flag that is given wins, even when it equals the default of 10. -s 0 disables the limit. A
  // negative value, from the flag or the file, keeps 10. A file present without fileSizeLimit
  // gives 0, meaning no limit. An unparsable file is ignored as a whole.
  const std::vector<testing_support::ConfigCase> cases = {
      {"pair timeout out of range, no file", {"-t", "120"}, nullptr, {"pairTimeoutSec: 30s "}},
      {"pair timeout from the file",
       {"-t", "120"},
       R"({"pairTimeoutSec":45})",
       {"pairTimeoutSec: 45s "}},
      {"flag in range wins", {"-t", "6"}, R"({"pairTimeoutSec":45})", {"pairTimeoutSec: 6s "}},
      {"max duration from the file",
       {"-m", "30"},
       R"({"transferMaxDurationSec":7200})",
       {"transferMaxDurationSec: 7200s"}},
      {"other ranged keys",
       {},
       R"({"connNumLimit":50,"transferIdleSec":600})",
       {"connNumLimit: 50 ", "transferIdleSec: 600s "}},
      {"file without fileSizeLimit means no limit",
       {},
       R"({"pairTimeoutSec":45})",
       {"fileSizeLimit: 0M "}},
      {"-s 0 whatever the file says",
       {"-s", "0"},
       R"({"fileSizeLimit":5})",
       {"fileSizeLimit: 0M "}},
      {"-s wins over the file", {"-s", "20"}, R"({"fileSizeLimit":5})", {"fileSizeLimit: 20M "}},
      {"file value without -s", {}, R"({"fileSizeLimit":5})", {"fileSizeLimit: 5M "}},
      {"negative file value keeps the flag's",
       {},
       R"({"fileSizeLimit":-1})",
       {"fileSizeLimit: 10M "}},
      {"negative flag", {"-s", "-3"}, nullptr, {"fileSizeLimit: 10M "}},
      {"-s given with its default value still wins", {"-s", "10"}, "{}", {"fileSizeLimit: 10M "}},
      {"unparsable file leaves the flag's limit",
       {},
       R"({"fileSizeLimit":"5","listenPort":1})",
       {"Failed to parse config file path: ", "fileSizeLimit: 10M "}},
      {"keys in another letter case", {}, R"({"FILESIZELIMIT":7})", {"fileSizeLimit: 7M "}},
  };
  // The prefix gives every row -p with a free port, so no row binds 2402.
  testing_support::ExpectConfigTable(kRelay, cases, "transferMaxDurationSec", {"-p", "PORT"});
}

TEST(FileRelayCli, MissingConfigFileIsLogged) {
  const std::string out = StartAndStop(
      kRelay, {"-p", std::to_string(FreePort()), "-c", "/nonexistent/relay.json"}, "listening");
  EXPECT_NE(out.find("Failed to open config file path: /nonexistent/relay.json error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("fileSizeLimit: 10M"), std::string::npos);
}

TEST(FileRelayCli, SignalsStopItCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Process p(kRelay, {"-p", std::to_string(FreePort())});
    // Waiting for the listening line ensures the signal arrives after start-up, so the shutdown
    // sequence below is complete.
    ASSERT_TRUE(p.WaitFor("Data server is listening to [::]:"));
    p.Signal(sig);
    ASSERT_EQ(p.Wait(), 0);
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    EXPECT_TRUE(std::regex_search(
        p.Output(), std::regex("Signal " + name +
                               R"( caught, ready to exit\n)"
                               R"(.* Data server accept error use of closed network connection\n)"
                               R"(.* Data server stopped\n.* Exit\n$)")))
        << p.Output();
  }
}

TEST(FileRelayCli, TakenPortFailsWithStatusZero) {
  const std::string port = std::to_string(FreePort());
  Process first(kRelay, {"-p", port});
  ASSERT_TRUE(first.WaitFor("listening"));
  Process second(kRelay, {"-p", port});
  // A taken port ends the second relay by itself, again with status 0.
  ASSERT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Output().find("Failed to start data server error: listen tcp :" + port),
            std::string::npos)
      << second.Output();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(FileRelayCli, HelpAndMalformedCommandLines) {
  Process help(kRelay, {"-h"});
  ASSERT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Output().find(
                "-s int\n    \tMaximum file size allowed (MB), defaults to 10MB, use 0 to disable"),
            std::string::npos);
  EXPECT_NE(help.Output().find("-m int\n    \tMaximum transfer duration seconds, from 60s to "
                               "21600s, defaults to 1800s"),
            std::string::npos);
  // An unknown flag and a non-integer -s both exit with status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"-z"}, {"-s", "x"}}) {
    Process bad(kRelay, args);
    EXPECT_EQ(bad.Wait(), 2);
  }
}

}  // namespace
