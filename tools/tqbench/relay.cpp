// relay: one control-server session against a minimal blocking relay (a thread per direction,
// plain read()/write(), 4096-byte buffer, TCP_NODELAY), measured in the same run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqbench/common.hpp"
#include "tools/tqbench/modes.hpp"

namespace tqbench {

// Listens on loopback at --port and pairs the first two connections it accepts, in accept order
// and with no handshake. It copies bytes both ways until both directions end, then accepts the
// next pair, and it never returns once bound.
int RunRefRelay(const std::vector<std::string>& args) {
  const auto port = static_cast<uint16_t>(OptionInt(args, "port", 0));
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 16) != 0) {
    return 1;
  }
  for (;;) {  // one session at a time, as long as the benchmark wants
    int fds[2];
    for (int& fd : fds) {
      fd = ::accept(lfd, nullptr, nullptr);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // On end of stream or an error, only the write half of the output is shut down. The peer then
    // sees end of stream while the other direction keeps flowing; a close would cut both.
    auto pump = [](int in, int out) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n <= 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) break;
      }
      ::shutdown(out, SHUT_WR);
    };
    std::thread t1(pump, fds[0], fds[1]);
    std::thread t2(pump, fds[1], fds[0]);
    // Both directions must finish before either socket is closed and before the next pair is
    // accepted.
    t1.join();
    t2.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

int RunRelay(const std::vector<std::string>& args) {
  const int64_t bytes = OptionInt(args, "bytes", int64_t{512} << 20);
  std::printf("relay: %lld MiB in one direction through one session\n",
              static_cast<long long>(bytes >> 20));

  const uint16_t port = FreePort();
  Child server(BinDir() + "/server", {"-p", std::to_string(port), "-q=false"});
  const int a = ConnectTcp(port);
  if (a < 0) {
    std::fprintf(stderr, "the control server did not start\n");
    return 1;
  }
  const std::string initA = ControlInitFrame("benchA", "benchB", 0);
  WriteAll(a, initA.data(), initA.size());
  // Gives the server time to take A's init frame before B connects, so the two arrive in a fixed
  // order.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int b = ConnectTcp(port);
  const std::string initB = ControlInitFrame("benchB", "benchA", 1);
  WriteAll(b, initB.data(), initB.size());
  // The transfer starts only once each side has received its pairing frame.
  if (!ReadControlFrame(a) || !ReadControlFrame(b)) {
    std::fprintf(stderr, "the session did not pair\n");
    return 1;
  }
  // The control server's own pid is measured as the relay.
  const Stream ours = Transfer(a, b, bytes, server.Pid(), 0);
  ::close(a);
  ::close(b);

  // Measured after our connections are closed, in the same run, so the ratios compare one machine
  // state.
  const Stream reference = MeasureReferenceRelay(bytes);
  ReportAgainstReference("control server", ours, reference, bytes);
  return ours.ok && reference.ok ? 0 : 1;
}

}  // namespace tqbench
