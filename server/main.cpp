// The control server: pairs two clients that name each other and relays their bytes.

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/system.hpp"
#include "server/config.hpp"
#include "server/core/server.hpp"
#include "utils/engine.hpp"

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
  const int status = utils::ServeUntilSignal(signals, *srv, "Failed to start server");
  srv.reset();
  platform::SetLogSink(nullptr);
  return status;
}
