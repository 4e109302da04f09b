// The control server: pairs two clients that name each other and relays their bytes.

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/system.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal wait below sees SIGINT and SIGTERM.
  platform::SignalWaiter signals;
  platform::RaiseOpenFileLimit();

  server::Settings s;
  auto logWriter = server::initConfig(std::vector<std::string>(argv + 1, argv + argc), s);
  platform::Log("{}", server::StartupLine(s));

  auto srv = server::core::NewServer(
      s.listenPort, s.connNumLimit, s.packetServerEnabled, s.pairTimeoutSec, s.silenceTimeoutSec,
      s.fileRelayAddr, s.fileRelayPort, s.voiceRelayAddr, s.voiceRelayPort, s.quickIdEnabled,
      s.quickIdTTL, s.quickIdMaxTries, s.quickIdCleanupSec, s.verbose);
  srv->SignKey = s.signKey;
  if (auto err = srv->Start()) {
    platform::Log("Failed to start server error: {}", err);
    return 0;
  }

  const int sig = signals.Wait();
  platform::Log("Signal {} caught, ready to exit", platform::SignalName(sig));
  srv->Stop();
  platform::Log("Exit");
  srv.reset();
  platform::SetLogSink(nullptr);
  return 0;
}
