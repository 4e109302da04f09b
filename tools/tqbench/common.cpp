#include "tools/tqbench/common.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/json.hpp"
#include "proto/control.hpp"
#include "proto/sign.hpp"

extern char** environ;

namespace tqbench {

Child::Child(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name (which may hold blanks) start after the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0;
  int64_t resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string BinDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

int ConnectTcp(uint16_t port, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    ::close(fd);
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void RaiseFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

double PercentileUs(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto i = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size() - 1));
  return samples[i];
}

std::string Option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& def) {
  const std::string prefix = "--" + name + "=";
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return def;
}

int64_t OptionInt(const std::vector<std::string>& args, const std::string& name, int64_t def) {
  const std::string v = Option(args, name, "");
  return v.empty() ? def : std::stoll(v);
}

Stream Transfer(int from, int to, int64_t bytes, pid_t relay, int slowMsPerMiB) {
  std::vector<char> pattern(1 << 20);
  std::mt19937 rng(42);
  for (char& c : pattern)
    c = static_cast<char>(rng());
  Stream s;
  s.rssMin = s.rssMax = RssBytes(relay);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const int64_t rss = RssBytes(relay);
      s.rssMin = std::min(s.rssMin, rss);
      s.rssMax = std::max(s.rssMax, rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu0 = CpuSeconds(relay);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    int64_t left = bytes;
    while (left > 0) {
      const auto off = static_cast<size_t>((bytes - left) % static_cast<int64_t>(pattern.size()));
      const size_t take =
          std::min(static_cast<size_t>(std::min<int64_t>(left, 65536)), pattern.size() - off);
      if (!WriteAll(from, pattern.data() + off, take)) return;
      left -= static_cast<int64_t>(take);
    }
    ::shutdown(from, SHUT_WR);
  });
  std::vector<char> buf(65536);
  int64_t got = 0;
  int64_t nextPause = int64_t{1} << 20;
  bool same = true;
  while (got < bytes) {
    const ssize_t r = ::recv(to, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    for (ssize_t off = 0; off < r;) {
      const auto p = static_cast<size_t>((got + off) % static_cast<int64_t>(pattern.size()));
      const size_t take = std::min(static_cast<size_t>(r - off), pattern.size() - p);
      same = same && std::memcmp(buf.data() + off, pattern.data() + p, take) == 0;
      off += static_cast<ssize_t>(take);
    }
    got += r;
    if (slowMsPerMiB > 0 && got >= nextPause) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slowMsPerMiB));
      nextPause += int64_t{1} << 20;
    }
  }
  sender.join();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.cpu = CpuSeconds(relay) - cpu0;
  done = true;
  sampler.join();
  s.ok = same && got == bytes;
  return s;
}

void Report(const char* name, const Stream& s, int64_t bytes) {
  const double gb = static_cast<double>(bytes) / (1 << 30);
  std::printf("  %-16s %8.1f MB/s  %6.2f CPU s/GB  %s\n", name,
              static_cast<double>(bytes) / (1 << 20) / s.seconds, s.cpu / gb,
              s.ok ? "bytes checked" : "BYTES WRONG OR MISSING");
}

Stream MeasureReferenceRelay(int64_t bytes) {
  const uint16_t port = FreePort();
  Child ref("/proc/self/exe", {"refrelay", "--port=" + std::to_string(port)});
  const int a = ConnectTcp(port);
  const int b = ConnectTcp(port);
  const Stream s = Transfer(a, b, bytes, ref.Pid(), 0);
  ::close(a);
  ::close(b);
  return s;
}

void ReportAgainstReference(const char* name, const Stream& ours, const Stream& reference,
                            int64_t bytes) {
  Report(name, ours, bytes);
  Report("reference relay", reference, bytes);
  std::printf("  ratio ours/reference: time %.2fx, CPU per GB %.2fx\n",
              ours.seconds / reference.seconds, ours.cpu / reference.cpu);
}

bool ReadControlFrame(int fd) {
  unsigned char h[2];
  if (!ReadAll(fd, h, 2)) return false;
  std::string payload(static_cast<size_t>(h[0] | (h[1] << 8)), '\0');
  return ReadAll(fd, payload.data(), payload.size());
}

std::string ControlInitFrame(const std::string& id, const std::string& otherId, int role) {
  proto::TQSessionInitMsg m;
  m.Id = id;
  m.OtherId = otherId;
  m.Role = role;
  m.OS = "linux";
  m.Version = 2;
  m.Sign = m.MakeSign(proto::ControlSignKey);
  return proto::EncodeSessionInitMsg(m).value();
}

}  // namespace tqbench
