/*
 * Wraps POSIX process services: signals are blocked at construction and then taken synchronously
 * with sigwait, the descriptor soft limit is lifted to the hard limit, and getrandom bytes feed
 * both raw fills and uniform bounded draws.
 */
#include "platform/system.hpp"

#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace platform {

SignalWaiter::SignalWaiter() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int SignalWaiter::Wait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns an error number instead of setting errno; on failure the wait is simply
  // repeated.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If setrlimit fails, lim keeps its old values and the old soft limit is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

Error SecureRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than requested, so done advances by n until the span is
    // full.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure source there is no safe fallback: the caller gets the error.
      return boost::system::error_code(errno, boost::system::system_category());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<uint32_t> SecureRandomBelow(uint32_t bound) {
  // Rejection sampling: drop the top values that would make some results more likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
  for (;;) {
    uint32_t v = 0;
    if (Error e = SecureRandom({reinterpret_cast<uint8_t*>(&v), sizeof(v)})) return e;
    if (v <= limit) return v % bound;
  }
}

}  // namespace platform
