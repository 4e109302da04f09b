// tqbench: the project's load generator and benchmark. It speaks the protocols as a client
// would, checks every relayed byte, and measures a minimal reference program in the same run, so
// that its figures are ratios.
//
//   build/bin/tqbench <mode> [--option=value ...]

#include <cstdio>
#include <string>
#include <vector>

#include "tools/tqbench/modes.hpp"

namespace {

struct Mode {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* help;
};

const Mode kModes[] = {
    {"relay", tqbench::RunRelay,
     "one control-server session against a minimal blocking relay: throughput, CPU s/GB "
     "[--bytes=N]"},
    {"waiting", tqbench::RunWaiting,
     "CPU and memory of waiting connections and of idle paired sessions [--conns=N --seconds=N]"},
    {"pairing", tqbench::RunPairing,
     "sessions paired per second with p50/p99 latency [--sessions=N --clients=N]"},
    {"file", tqbench::RunFile,
     "one file-relay transfer against a minimal blocking relay, and the relay's memory with a "
     "slow receiver [--bytes=N --slow-bytes=N]"},
    {"audio", tqbench::RunAudio,
     "50 audio pairs through the audio relay against a minimal recvfrom/sendto forwarder: rate, "
     "added latency, loss"},
    {"refrelay", tqbench::RunRefRelay, "(internal) the minimal blocking reference relay"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string name = argv[1];
    for (const Mode& m : kModes) {
      if (name == m.name) return m.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "usage: tqbench <mode> [--option=value ...]\nmodes:\n");
  for (const Mode& m : kModes)
    std::fprintf(stderr, "  %-8s %s\n", m.name, m.help);
  return 2;
}
