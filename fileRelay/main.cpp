// The file relay: pairs two clients by id and relays one bounded transfer each way.

#include <string>
#include <vector>

#include "fileRelay/config.hpp"
#include "fileRelay/core/file_relay.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "utils/engine.hpp"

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
  const int status = utils::ServeUntilSignal(signals, *srv, "Failed to start data server");
  srv.reset();
  platform::SetLogSink(nullptr);
  return status;
}
