// pairing: sessions paired per second by concurrent loopback clients, with latency percentiles.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqbench/common.hpp"
#include "tools/tqbench/modes.hpp"

namespace tqbench {

// Each session index is taken by exactly one thread, which connects both sides, sends two init
// frames with swapped ids and roles, and waits until each side has read one control frame.
int RunPairing(const std::vector<std::string>& args) {
  RaiseFileLimit();
  const int sessions = static_cast<int>(OptionInt(args, "sessions", 5000));
  const int clients = static_cast<int>(OptionInt(args, "clients", 4));
  std::printf("pairing: %d sessions from %d client threads\n", sessions, clients);

  const uint16_t port = FreePort();
  Child server(BinDir() + "/server", {"-p", std::to_string(port), "-n", "10000", "-q=false"});
  // ConnectTcp retries while the server starts, so this probe keeps startup out of both the timing
  // and the CPU figure.
  const int probe = ConnectTcp(port);
  if (probe < 0) return 1;
  ::close(probe);

  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<double> latencies;
  const double cpu0 = CpuSeconds(server.Pid());
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      // The shared counter hands out indices. Each thread does one extra increment past the end
      // before it stops, which harms nothing.
      for (int i = next++; i < sessions; i = next++) {
        const std::string a = "ca" + std::to_string(i);
        const std::string b = "cb" + std::to_string(i);
        const auto start = Clock::now();
        const int fa = ConnectTcp(port);
        const int fb = ConnectTcp(port);
        const std::string ia = ControlInitFrame(a, b, 0);
        const std::string ib = ControlInitFrame(b, a, 1);
        WriteAll(fa, ia.data(), ia.size());
        WriteAll(fb, ib.data(), ib.size());
        const bool ok = ReadControlFrame(fa) && ReadControlFrame(fb);
        // Latency runs from before the first connect until both frames are read, and failed
        // sessions are recorded too, so the percentiles include them.
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) ++failed;
        ::close(fa);
        ::close(fb);
      }
      // The lock is taken once per thread, after its loop, so the timed work never contends for
      // it.
      std::scoped_lock lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads)
    t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  // Server CPU used during the run only. For example, 0.5 s over 5000 sessions prints 100.0 us per
  // session.
  const double cpu = CpuSeconds(server.Pid()) - cpu0;
  std::printf(
      "  %.0f sessions/s, latency (connect both, both receive their peer's message) "
      "p50 %.0f us, p99 %.0f us, server CPU %.1f us per session, %d failed\n",
      sessions / elapsed, PercentileUs(latencies, 50), PercentileUs(latencies, 99),
      cpu * 1e6 / sessions, failed.load());
  // The exit status is 1 when any session failed, even though the rates are still printed.
  return failed == 0 ? 0 : 1;
}

}  // namespace tqbench
