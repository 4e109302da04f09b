// The control server program as operators run it: flags, configuration file, log file, signals
// and exit status.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/process.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FreePort;
using testing_support::Process;

// Every test in this file spawns this binary, built under TQ_BIN_DIR.
const std::string kServer = std::string(TQ_BIN_DIR) + "/server";

// The path is name-pid.tmp in the system temp directory, so two calls with the same name in one
// test process share a file and the later one overwrites it. The caller removes it.
std::string TempFile(const std::string& name, const std::string& contents) {
  const auto path =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".tmp");
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is handed out.
  std::ofstream(path) << contents;
  return path.string();
}

// Starts the server, waits for its start-up line and stops it with SIGTERM; returns standard error.
std::string StartAndStop(const std::vector<std::string>& args) {
  Process p(kServer, args);
  // "verbose: " is the last key on the start-up line, so once it shows, the whole configuration
  // has been written. This is EXPECT rather than ASSERT, so a server that never gets there is
  // still signalled and waited for.
  EXPECT_TRUE(p.WaitFor("verbose: ")) << p.Output();
  p.Signal(SIGTERM);
  // Process::Wait reports a death by signal as 128 plus the signal number, so 0 here means the
  // server caught SIGTERM and exited normally.
  EXPECT_EQ(p.Wait(), 0);
  return p.Output();
}

TEST(ServerCli, DefaultStartupLine) {
  // With no flags the server listens on its default port 2401, which must be free on the test
  // machine.
  const std::string out = StartAndStop({});
  // Without the multiline flag, ^ only matches the start of the output, so this line must be the
  // first thing written to standard error.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server started version: 4\.0\n)"
                      R"(listenPort: 2401 connNumLimit: 1000 packetServerEnabled: false )"
                      R"(pairTimeoutSec: 60s silenceTimeoutSec: 300s fileRelay=:0 voiceRelay=:0 )"
                      R"(quickIdEnabled: true quickIdTTL: 120s quickIdMaxTries: 20 )"
                      R"(quickIdCleanup: 30s verbose: false\n)")))
      << out;
}

TEST(ServerCli, FlagsAndConfigurationFileMerge) {
  // The rows fix the merge rules. An out-of-range flag such as -p 80 (below 1024) falls back to
  // the file's value, or to 2401 without a file. An in-range flag beats the file. -s 0 disables
  // whatever the file says, while an out-of-range -s takes 300 s without looking at the file.
  // Relay ports from flags pass through even at 70000, but a file port of 70000 is dropped. A
  // wrongly typed value makes the whole file ignored.
  const std::vector<testing_support::ConfigCase> cases = {
      {"flag out of range, file fills it", {"-p", "80"}, nullptr, {"listenPort: 2401 "}},
      {"file fills an out-of-range flag",
       {"-p", "80"},
       "{\"listenPort\": FILEPORT}",
       {"listenPort: FILEPORT "}},
      {"flag in range wins", {"-p", "PORT"}, "{\"listenPort\": FILEPORT}", {"listenPort: PORT "}},
      {"every ranged key from the file",
       {"-p", "PORT"},
       R"({"connNumLimit":50,"pairTimeoutSec":180,"quickIdTTL":10,"quickIdMaxTries":100,)"
       R"("quickIdCleanupInterval":5})",
       {"connNumLimit: 50 ", "pairTimeoutSec: 180s ", "quickIdTTL: 10s ", "quickIdMaxTries: 100 ",
        "quickIdCleanup: 5s "}},
      {"out-of-range file values are ignored",
       {"-p", "PORT"},
       R"({"connNumLimit":49,"pairTimeoutSec":181,"quickIdTTL":601,"quickIdMaxTries":0})",
       {"connNumLimit: 1000 ", "pairTimeoutSec: 60s ", "quickIdTTL: 120s ",
        "quickIdMaxTries: 20 "}},
      {"-s 0 disables whatever the file says",
       {"-p", "PORT", "-s", "0"},
       R"({"silenceTimeoutSec":600})",
       {"silenceTimeoutSec: 0s "}},
      {"-s out of range takes the default, file not consulted",
       {"-p", "PORT", "-s", "30"},
       R"({"silenceTimeoutSec":600})",
       {"silenceTimeoutSec: 300s "}},
      {"-s in range wins", {"-p", "PORT", "-s", "900"}, nullptr, {"silenceTimeoutSec: 900s "}},
      {"file 0 disables", {"-p", "PORT"}, R"({"silenceTimeoutSec":0})", {"silenceTimeoutSec: 0s "}},
      {"file out of range ignored",
       {"-p", "PORT"},
       R"({"silenceTimeoutSec":30})",
       {"silenceTimeoutSec: 300s "}},
      {"file in range", {"-p", "PORT"}, R"({"silenceTimeoutSec":60})", {"silenceTimeoutSec: 60s "}},
      {"-q=false wins over the file",
       {"-p", "PORT", "-q=false"},
       R"({"quickIdEnabled":true})",
       {"quickIdEnabled: false "}},
      {"file turns quick ids off",
       {"-p", "PORT"},
       R"({"quickIdEnabled":false})",
       {"quickIdEnabled: false "}},
      {"-q given true wins",
       {"-p", "PORT", "-q"},
       R"({"quickIdEnabled":false})",
       {"quickIdEnabled: true "}},
      {"relay ports passed on unchanged",
       {"-p", "PORT", "-P", "5", "-A", "70000"},
       nullptr,
       {"fileRelay=:5 ", "voiceRelay=:70000 "}},
      {"file relay port out of range ignored",
       {"-p", "PORT"},
       R"({"fileRelayPort":70000,"voiceRelayPort":2403})",
       {"fileRelay=:0 ", "voiceRelay=:2403 "}},
      {"address flag wins, file fills an empty one",
       {"-p", "PORT", "-d", "1.2.3.4", "-P", "2402"},
       R"({"fileRelayAddr":"5.6.7.8","voiceRelayAddr":"9.9.9.9"})",
       {"fileRelay=1.2.3.4:2402 ", "voiceRelay=9.9.9.9:0 "}},
      {"keys in another letter case",
       {"-p", "PORT"},
       R"({"CONNNUMLIMIT":77})",
       {"connNumLimit: 77 "}},
      {"file can switch verbose on", {"-p", "PORT"}, R"({"verbose":true})", {"verbose: true"}},
      {"-v=false keeps verbose off",
       {"-p", "PORT", "-v=false"},
       R"({"verbose":true})",
       {"verbose: false"}},
      {"other flags",
       {"-p", "PORT", "-k", "-n", "10000", "-t", "10", "-T", "600", "-M", "1", "-C", "300"},
       nullptr,
       {"packetServerEnabled: true ", "connNumLimit: 10000 ", "pairTimeoutSec: 10s ",
        "quickIdTTL: 600s ", "quickIdMaxTries: 1 ", "quickIdCleanup: 300s "}},
      {"unparsable file ignored whole and logged",
       {"-p", "PORT"},
       R"({"connNumLimit":500,"listenPort":"3000"})",
       {"Failed to parse config file path: ", "connNumLimit: 1000 "}},
      {"bad signKey logged, never shown",
       {"-p", "PORT"},
       R"({"signKey":"TOOSHORTsecret"})",
       {"Invalid signKey in config file path: "}},
  };
  // No prefix is given because the first two rows must listen on 2401 or FILEPORT rather than
  // PORT. The secret must not appear in any row's output, so the invalid signKey is reported
  // without being echoed.
  testing_support::ExpectConfigTable(kServer, cases, "verbose: ", {}, "TOOSHORTsecret");
}

TEST(ServerCli, MissingConfigFileIsLoggedAndStartupGoesOn) {
  const std::string out =
      StartAndStop({"-p", std::to_string(FreePort()), "-c", "/nonexistent/tq.json"});
  // A missing configuration file is logged with its path, and start-up carries on.
  EXPECT_NE(out.find("Failed to open config file path: /nonexistent/tq.json error: "),
            std::string::npos)
      << out;
  // Reaching the listening line shows start-up carried on; [::] is the IPv6 wildcard address.
  EXPECT_NE(out.find("Server is listening to [::]:"), std::string::npos) << out;
}

TEST(ServerCli, SignalsStopTheServerCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string port = std::to_string(FreePort());
    Process p(kServer, {"-p", port});
    // The trailing newline makes the port match whole, so a port of 2401 cannot be satisfied by a
    // line showing 24010.
    ASSERT_TRUE(p.WaitFor("Server is listening to [::]:" + port + "\n")) << p.Output();
    p.Signal(sig);
    // An empty optional, meaning the server was still running after the 10 s wait, also fails this
    // comparison.
    ASSERT_EQ(p.Wait(), 0);
    // The server names the signals "interrupt" and "terminated" in its log.
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    // The four shutdown lines must come in this order, and $ makes "Exit" the last text written.
    EXPECT_TRUE(std::regex_search(
        p.Output(), std::regex("Signal " + name +
                               R"( caught, ready to exit\n)"
                               R"(.* Server accept error use of closed network connection\n)"
                               R"(.* Server stopped\n.* Exit\n$)")))
        << p.Output();
  }
}

TEST(ServerCli, LogFileHoldsTimestampLinesAndIsEmptiedAtStart) {
  // Seeding the file with a stale line lets the final full match prove the server empties the log
  // at start.
  const std::string log = TempFile("server-log", "stale line from before\n");
  const std::string port = std::to_string(FreePort());
  // The missing configuration file guarantees a known first log line.
  Process p(kServer, {"-p", port, "-l", log, "-c", "/nonexistent/tq.json"});
  // Standard error stays empty when logging goes to a file, so WaitFor cannot be used; this polls
  // the file for up to 500 × 10 ms ≈ 5 s instead.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("Server is listening") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Output(), "");  // nothing on standard error
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  // In the file every message is preceded by its own timestamp line with milliseconds and dashes,
  // unlike the slash-dated prefix on standard error.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\n)";
  // regex_match must cover the whole file, so any leftover stale line or extra message fails the
  // test.
  EXPECT_TRUE(std::regex_match(
      ss.str(),
      std::regex(stamp + "Failed to open config file path: /nonexistent/tq.json error: .*\n" +
                 stamp + "Server started version: 4.0\nlistenPort: " + port + " .*\n" + stamp +
                 "Server is listening to .*\n" + stamp +
                 "Signal interrupt caught, ready to exit\n" + stamp + "Server accept error .*\n" +
                 stamp + "Server stopped\n" + stamp + "Exit\n")))
      << ss.str();
  std::filesystem::remove(log);
}

TEST(ServerCli, UncreatableLogFileFallsBackToStandardError) {
  const std::string out =
      StartAndStop({"-p", std::to_string(FreePort()), "-l", "/nonexistent/x.log"});
  // When the log file cannot be created, the failure goes to standard error and the server keeps
  // logging there.
  EXPECT_NE(out.find("Failed to create log writer path: /nonexistent/x.log error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Server started version: 4.0"), std::string::npos);
}

TEST(ServerCli, TakenPortFailsToStartWithStatusZero) {
  const uint16_t port = FreePort();
  // The first server holds the port until it is signalled at the end; without that, its destructor
  // would have to kill it.
  Process first(kServer, {"-p", std::to_string(port)});
  ASSERT_TRUE(first.WaitFor("Server is listening"));
  Process second(kServer, {"-p", std::to_string(port)});
  // The second server exits by itself, without a signal, and still reports status 0.
  ASSERT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Output().find("Failed to start server error: listen tcp :" +
                                 std::to_string(port) + ": Address already in use\n"),
            std::string::npos)
      << second.Output();
  // The failed start leaves out the "Exit" line that the signal shutdown path writes.
  EXPECT_EQ(second.Output().find("Exit"), std::string::npos);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(ServerCli, TakenUdpPortFailsToStart) {
  const uint16_t port = FreePort();
  // The zeroed address binds the IPv6 wildcard, so only this UDP socket holds the port and the
  // reported failure must be the UDP listen.
  const int udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // -k turns the packet server on, which is what makes the server listen on UDP as well.
  Process p(kServer, {"-p", std::to_string(port), "-k"});
  ASSERT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Output().find("Failed to start server error: listen udp :"), std::string::npos)
      << p.Output();
  ::close(udp);
}

TEST(ServerCli, MalformedCommandLineExitsTwo) {
  // The cases are an unknown flag, a non-integer value, a missing value, and a non-boolean value
  // for a boolean flag.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-x"}, {"-p", "abc"}, {"-p"}, {"-k=maybe"}}) {
    Process p(kServer, args);
    // Each one exits with status 2 after printing usage and before any start-up line.
    ASSERT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Output().find("Usage of server:"), std::string::npos);
    EXPECT_EQ(p.Output().find("Server started"), std::string::npos);
  }
}

TEST(ServerCli, HelpExitsZeroWithEveryFlag) {
  Process p(kServer, {"-h"});
  ASSERT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  // Each help entry is the flag and its type, a newline, four spaces and a tab, then the usage
  // text; only a sample of the flags is checked.
  for (const char* text :
       {"-p int\n    \tListen port, from 1024 to 65535, defaults to 2401",
        "-s int\n    \tClient silence timeout seconds, 0 disables timeout, from 60s to 900s, "
        "defaults to 300s",
        "-P int\n    \tData transfer server port, from 1024 to 65535, defaults to 0",
        "-q\n    \tEnable quick id mode, default true",
        "-C int\n    \tQuick id cleanup interval"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

}  // namespace
