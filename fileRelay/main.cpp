// The file relay: pairs two clients by id and relays one bounded transfer each way.

#include <string>
#include <vector>

#include "fileRelay/config.hpp"
#include "fileRelay/core/file_relay.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal wait below sees SIGINT and SIGTERM.
  platform::SignalWaiter signals;
  platform::RaiseOpenFileLimit();

  fileRelay::Settings s;
  auto logWriter = fileRelay::initConfig(std::vector<std::string>(argv + 1, argv + argc), s);
  platform::Log("{}", fileRelay::StartupLine(s));

  auto srv =
      fileRelay::core::NewServer(s.listenPort, s.connNumLimit, s.pairTimeoutSec, s.fileSizeLimit,
                                 s.transferIdleSec, s.transferMaxDurationSec);
  srv->SignKey = s.signKey;
  if (auto err = srv->Start()) {
    platform::Log("Failed to start data server error: {}", err);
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
