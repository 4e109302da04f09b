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

namespace {

// Reads one control frame (2-byte length, payload); false on a short stream.
bool ReadControlFrame(int fd) {
  unsigned char h[2];
  if (!ReadAll(fd, h, 2)) return false;
  const int len = h[0] | (h[1] << 8);
  std::string payload(static_cast<size_t>(len), '\0');
  return ReadAll(fd, payload.data(), payload.size());
}

}  // namespace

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
  WriteAll(a, ControlInitFrame("benchA", "benchB", 0).data(),
           ControlInitFrame("benchA", "benchB", 0).size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int b = ConnectTcp(port);
  const std::string initB = ControlInitFrame("benchB", "benchA", 1);
  WriteAll(b, initB.data(), initB.size());
  if (!ReadControlFrame(a) || !ReadControlFrame(b)) {
    std::fprintf(stderr, "the session did not pair\n");
    return 1;
  }
  const Stream ours = Transfer(a, b, bytes, server.Pid(), 0);
  ::close(a);
  ::close(b);

  const uint16_t refPort = FreePort();
  Child ref("/proc/self/exe", {"refrelay", "--port=" + std::to_string(refPort)});
  const int ra = ConnectTcp(refPort);
  const int rb = ConnectTcp(refPort);
  const Stream reference = Transfer(ra, rb, bytes, ref.Pid(), 0);
  ::close(ra);
  ::close(rb);

  Report("control server", ours, bytes);
  Report("reference relay", reference, bytes);
  std::printf("  ratio ours/reference: time %.2fx, CPU per GB %.2fx\n",
              ours.seconds / reference.seconds, ours.cpu / reference.cpu);
  return ours.ok && reference.ok ? 0 : 1;
}

}  // namespace tqbench
