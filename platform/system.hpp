#pragma once

// Small process-level services: signal waiting, the open-file limit, the secure random source.

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started after it, so that
// only Wait sees them. Build it first in main, before any thread starts. Signals that arrive
// after the first stay blocked and so are ignored.
class SignalWaiter {
 public:
  SignalWaiter();
  // Waits for the first SIGINT or SIGTERM and returns its number.
  int Wait();
};

// "interrupt", "terminated", or the system's description of other signals.
std::string SignalName(int sig);

// Raises the open-file soft limit to the hard limit. Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Fills `out` from the operating system's secure random source.
Error SecureRandom(std::span<uint8_t> out);

// A uniform value in [0, bound) from the secure random source; bound must be > 0.
Result<uint32_t> SecureRandomBelow(uint32_t bound);

}  // namespace platform
