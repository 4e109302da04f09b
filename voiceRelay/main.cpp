// The audio relay: pairs two clients that name each other and forwards their audio datagrams.

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/system.hpp"
#include "utils/engine.hpp"
#include "voiceRelay/config.hpp"
#include "voiceRelay/core/voice_relay.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that only the signal wait below sees SIGINT and SIGTERM.
  platform::SignalWaiter signals;
  platform::RaiseOpenFileLimit();

  voiceRelay::Settings s;
  auto logWriter = voiceRelay::initConfig(std::vector<std::string>(argv + 1, argv + argc), s);
  platform::Log("{}", voiceRelay::StartupLine(s));

  auto srv =
      voiceRelay::core::NewServer(s.listenPort, s.connNumLimit, s.pairTimeoutSec, s.audioBitrate);
  srv->SignKey = s.signKey;
  const int status = utils::ServeUntilSignal(signals, *srv, "Failed to start audio server");
  srv.reset();
  platform::SetLogSink(nullptr);
  return status;
}
