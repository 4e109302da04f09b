// waiting: what waiting connections and idle paired sessions cost the control server.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqbench/common.hpp"
#include "tools/tqbench/modes.hpp"

namespace tqbench {

namespace {

// A fixed pause before each memory reading, so the server has finished with the latest
// connections.
void Settle() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace

int RunWaiting(const std::vector<std::string>& args) {
  RaiseFileLimit();
  const int conns = static_cast<int>(OptionInt(args, "conns", 10000));
  const int seconds = static_cast<int>(OptionInt(args, "seconds", 10));
  const int pairs = static_cast<int>(OptionInt(args, "pairs", 2000));
  std::printf("waiting: %d waiting connections for %d s, then %d idle paired sessions\n", conns,
              seconds, pairs);

  const uint16_t port = FreePort();
  Child server(BinDir() + "/server",
               {"-p", std::to_string(port), "-n", "10000", "-t", "180", "-q=false"});
  const int probe = ConnectTcp(port);
  if (probe < 0) return 1;
  ::close(probe);
  Settle();
  // Baseline taken after the probe and a pause, so memory from startup is not charged to the
  // connections.
  const int64_t rss0 = RssBytes(server.Pid());

  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(conns));
  // Stops at the first failed connect, so fds.size() may be below conns; the figures divide by the
  // count actually held.
  for (int i = 0; i < conns; ++i) {
    const int fd = ConnectTcp(port);
    if (fd < 0) break;
    // No connection ever uses the id "nobodyN", so each of these stays waiting for a peer.
    const std::string init =
        ControlInitFrame("w" + std::to_string(i), "nobody" + std::to_string(i), 1);
    WriteAll(fd, init.data(), init.size());
    fds.push_back(fd);
  }
  Settle();
  const int64_t rss1 = RssBytes(server.Pid());
  const double cpu0 = CpuSeconds(server.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // CPU over an idle window after settling. For example, 0.2 s over 10 s prints 2.0% of one core.
  const double cpu1 = CpuSeconds(server.Pid());
  std::printf("  %zu waiting: %.1f%% of one core, %.1f KB of server memory each\n", fds.size(),
              100.0 * (cpu1 - cpu0) / seconds,
              static_cast<double>(rss1 - rss0) / 1024.0 / static_cast<double>(fds.size()));
  for (int fd : fds)
    ::close(fd);
  // The vector is reused to hold the paired sockets below.
  fds.clear();

  // Paired sessions on a fresh server, so that memory freed by the waiting connections above does
  // not hide what the sessions take.
  const uint16_t port2 = FreePort();
  Child server2(BinDir() + "/server", {"-p", std::to_string(port2), "-n", "10000", "-q=false"});
  const int probe2 = ConnectTcp(port2);
  if (probe2 < 0) return 1;
  ::close(probe2);
  Settle();
  const int64_t rss2 = RssBytes(server2.Pid());
  // Only sessions where both sides read their frame are counted, but every socket is kept open
  // either way.
  int paired = 0;
  for (int i = 0; i < pairs; ++i) {
    const std::string a = "pa" + std::to_string(i);
    const std::string b = "pb" + std::to_string(i);
    const int fa = ConnectTcp(port2);
    const std::string ia = ControlInitFrame(a, b, 0);
    WriteAll(fa, ia.data(), ia.size());
    const int fb = ConnectTcp(port2);
    const std::string ib = ControlInitFrame(b, a, 1);
    WriteAll(fb, ib.data(), ib.size());
    if (ReadControlFrame(fa) && ReadControlFrame(fb)) ++paired;
    fds.push_back(fa);
    fds.push_back(fb);
  }
  Settle();
  const int64_t rss3 = RssBytes(server2.Pid());
  // The second figure divides by 2048, which is 1024 times the two connections per session. For
  // example, 4096000 bytes over 2000 pairs prints 2.0 KB each and 1.0 KB per connection.
  std::printf("  %d idle paired sessions: %.1f KB of server memory each (%.1f KB per connection)\n",
              paired, static_cast<double>(rss3 - rss2) / 1024.0 / paired,
              static_cast<double>(rss3 - rss2) / 2048.0 / paired);
  // The sockets stay open until after the reading, so the sessions stay paired and idle while
  // memory is measured.
  for (int fd : fds)
    ::close(fd);
  // Returns 0 even when sessions failed to pair; the shortfall shows only in the printed count.
  return 0;
}

}  // namespace tqbench
