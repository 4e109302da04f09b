// The audio mode of tqbench: the audio relay's forwarding rate, latency and loss on loopback, next
// to a minimal single-threaded recvfrom/sendto forwarder measured in the same run.
//
//   tqbench audio [--pairs=50] [--size=160] [--big-size=1200] [--seconds=1] [--rounds=5]
//                 [--window=128] [--rate=50] [--relay=PATH]
//
// The relay program runs as a child process on a free loopback port, and so does the reference
// forwarder, so that both pay the same for being woken and switched to. The clients (one thread,
// one UDP socket each) register and pair as genuine clients do, with signed control datagrams, then
// send audio datagrams that carry a sequence number and their send time. Each round runs three
// phases on both forwarders, one after the other:
//   rate     every client sends as fast as a window of datagrams in flight allows;
//   latency  every client sends `rate` datagrams a second (an audio frame every 20 ms), and each
//            datagram's one-way time through the forwarder is recorded;
//   loss     the same pace with `big-size` datagrams, counting what never arrives.
// Every phase is bounded in time and in count; every wait has a deadline.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "proto/sign.hpp"
#include "tools/tqbench/common.hpp"
#include "voiceRelay/core/voice_relay.hpp"

extern char** environ;

namespace tqbench {
namespace {

using namespace std::chrono_literals;

struct Options {
  int pairs = 50;
  size_t size = 160;
  size_t bigSize = 1200;
  double seconds = 1;  // per phase, per forwarder, per round
  int window = 128;
  int rate = 50;  // datagrams per second per client in the paced phases
  int rounds = 5;
  std::string relay;
};

// What the kernel is asked for on every socket of the run, the relay's included.
constexpr int kSocketBuffer = 4 << 20;
// Never more datagrams than this in one phase, whatever the duration.
constexpr uint64_t kMaxDatagramsPerPhase = 50'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int UdpSocket(uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int buf = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  const sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint64_t EndpointKey(const sockaddr_in& a) {
  return (uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

// The reference: a child process (as the relay is one) that does nothing but a blocking receive,
// a lookup of the sender's peer and a send.
class ReferenceForwarder {
 public:
  // Call it before this process starts any thread: the child is forked.
  bool Start(const std::vector<std::pair<uint16_t, uint16_t>>& pairs) {
    fd_ = UdpSocket();
    if (fd_ < 0) return false;
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    std::unordered_map<uint64_t, sockaddr_in> routes;
    for (const auto& [a, b] : pairs) {
      routes[EndpointKey(Loopback(a))] = Loopback(b);
      routes[EndpointKey(Loopback(b))] = Loopback(a);
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Ends with the benchmark, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      Run(fd_, routes);
    }
    return true;
  }
  ~ReferenceForwarder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return PortOf(fd_); }
  double CpuSeconds() const { return tqbench::CpuSeconds(pid_); }

 private:
  [[noreturn]] static void Run(int fd, const std::unordered_map<uint64_t, sockaddr_in>& routes) {
    std::vector<char> buf(4096);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto it = routes.find(EndpointKey(from));
      if (it == routes.end()) continue;
      ::sendto(fd, buf.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&it->second), sizeof(it->second));
    }
  }

  int fd_ = -1;
  pid_t pid_ = -1;
};

// The relay program as a child process, its standard error kept for a report on failure.
class RelayProcess {
 public:
  bool Start(const std::string& path, uint16_t port) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const std::string portText = std::to_string(port);
    // A long pair timeout: the phases' pauses must not cost a registration.
    std::vector<std::string> args = {path, "-p", portText, "-t", "300", "-n", "10000"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::scoped_lock lock(mutex_);
        out_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    return true;
  }

  // Waits until standard error holds `text`, or the deadline passes, or the process ends.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::scoped_lock lock(mutex_);
        if (out_.find(text) != std::string::npos) return true;
      }
      if (Exited()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string Output() {
    std::scoped_lock lock(mutex_);
    return out_;
  }

  double CpuSeconds() const { return tqbench::CpuSeconds(pid_); }

  // Stops the child with SIGINT (SIGKILL after 5 s) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + 5s;
    while (!Exited() && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      exited_ = true;
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  ~RelayProcess() { Stop(); }

 private:
  bool Exited() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

// The clients: 2 * pairs sockets; socket 2p and 2p+1 form pair p.
class Clients {
 public:
  explicit Clients(int pairs) {
    for (int i = 0; i < 2 * pairs; ++i)
      fds_.push_back(UdpSocket());
  }
  ~Clients() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool Ok() const {
    return std::none_of(fds_.begin(), fds_.end(), [](int fd) { return fd < 0; });
  }
  size_t Size() const { return fds_.size(); }
  int Fd(size_t i) const { return fds_[i]; }
  uint16_t Port(size_t i) const { return PortOf(fds_[i]); }

  // Registers every pair with the relay and waits for both acknowledgements of each.
  bool Register(uint16_t relayPort, std::chrono::milliseconds timeout) {
    const sockaddr_in to = Loopback(relayPort);
    for (size_t i = 0; i < fds_.size(); ++i) {
      const int pair = static_cast<int>(i / 2);
      const int32_t role = static_cast<int32_t>(i % 2);
      voiceRelay::core::AudioCtrlMsg m;
      m.Kind = voiceRelay::core::kindInit;
      m.Id = fmt::format("bench-{}-{}", pair, role);
      m.OtherId = fmt::format("bench-{}-{}", pair, 1 - role);
      m.Role = role;
      m.OS = "bench";
      m.Version = 2;
      m.Sign = m.MakeSign(proto::DataSignKey);
      const std::string d = "TQAU" + platform::json::Encode(m);
      ::sendto(fds_[i], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    std::vector<bool> acked(fds_.size(), false);
    size_t count = 0;
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> pfds;
    for (int fd : fds_)
      pfds.push_back({fd, POLLIN, 0});
    char buf[4096];
    while (count < fds_.size() && Clock::now() < deadline) {
      if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < pfds.size(); ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds_[i], buf, sizeof(buf), 0);
        if (n <= 0) continue;
        voiceRelay::core::AudioCtrlMsg reply;
        const std::string_view d(buf, static_cast<size_t>(n));
        if (voiceRelay::core::isControlPacket(d) && !platform::json::Decode(d.substr(4), reply) &&
            reply.Kind == voiceRelay::core::kindAck && !acked[i]) {
          acked[i] = true;
          ++count;
        }
      }
    }
    return count == fds_.size();
  }

 private:
  std::vector<int> fds_;
};

// The body of every audio datagram: who sent it, its number, its send time, then filler. It
// never starts with the control magic.
struct Header {
  char tag[4] = {'B', 'N', 'C', 'H'};
  uint16_t client = 0;
  uint16_t phase = 0;  // a straggler of an earlier phase is not counted in a later one
  uint64_t seq = 0;
  int64_t sentNs = 0;
};

struct PhaseResult {
  uint64_t sent = 0;
  uint64_t received = 0;
  double seconds = 0;
  std::vector<uint32_t> latencyNs;
  double Rate() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
  uint64_t Lost() const { return sent > received ? sent - received : 0; }
};

class Load {
 public:
  Load(Clients& clients, uint16_t forwarderPort)
      : clients_(clients), to_(Loopback(forwarderPort)), phase_(++phases_) {
    for (size_t i = 0; i < clients_.Size(); ++i)
      pfds_.push_back({clients_.Fd(i), POLLIN, 0});
  }

  // As fast as `window` datagrams in flight allow.
  PhaseResult Saturate(size_t size, int window, std::chrono::nanoseconds duration) {
    PhaseResult r;
    std::vector<char> out(std::max(size, sizeof(Header)), 'a');
    const auto start = Clock::now();
    const auto end = start + duration;
    size_t next = 0;
    auto lastProgress = Clock::now();
    uint64_t inFlightBase = 0;  // datagrams written off as lost so far
    while (Clock::now() < end && r.sent < kMaxDatagramsPerPhase) {
      while (static_cast<int64_t>(r.sent - r.received - inFlightBase) < window) {
        Send(next, size, out, r);
        next = (next + 1) % clients_.Size();
      }
      const uint64_t before = r.received;
      Drain(r, false, 1);
      if (r.received != before) {
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress > 20ms) {
        // Nothing came back for a while: what is in flight is lost; open the window again.
        inFlightBase = r.sent - r.received;
        lastProgress = Clock::now();
      }
    }
    Finish(r, start);
    return r;
  }

  // Each client sends `rate` datagrams a second, spread evenly over the clients.
  PhaseResult Paced(size_t size, int rate, std::chrono::nanoseconds duration, bool latency) {
    PhaseResult r;
    std::vector<char> out(std::max(size, sizeof(Header)), 'a');
    const auto step =
        std::chrono::nanoseconds(1'000'000'000LL / (static_cast<int64_t>(rate) * clients_.Size()));
    const auto start = Clock::now();
    const auto end = start + duration;
    auto due = start;
    size_t next = 0;
    if (latency) r.latencyNs.reserve(static_cast<size_t>(duration / step) + 16);
    while (Clock::now() < end && r.sent < kMaxDatagramsPerPhase) {
      while (Clock::now() >= due) {
        Send(next, size, out, r);
        next = (next + 1) % clients_.Size();
        due += step;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now());
      Drain(r, latency, std::max<int64_t>(0, wait.count()));
    }
    Finish(r, start, latency);
    return r;
  }

 private:
  void Send(size_t client, size_t size, std::vector<char>& out, PhaseResult& r) {
    Header h;
    h.client = static_cast<uint16_t>(client);
    h.phase = phase_;
    h.seq = r.sent;
    h.sentNs = NowNs();
    std::memcpy(out.data(), &h, sizeof(h));
    ::sendto(clients_.Fd(client), out.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_),
             sizeof(to_));
    ++r.sent;
  }

  // Waits up to `waitNs` for a datagram, then takes whatever has arrived.
  void Drain(PhaseResult& r, bool latency, int64_t waitNs) {
    const timespec ts{static_cast<time_t>(waitNs / 1'000'000'000), waitNs % 1'000'000'000};
    if (::ppoll(pfds_.data(), pfds_.size(), &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < pfds_.size(); ++i) {
      if (!(pfds_[i].revents & POLLIN)) continue;
      for (int k = 0; k < 64; ++k) {
        const ssize_t n = ::recv(pfds_[i].fd, in_, sizeof(in_), MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(sizeof(Header))) break;
        Header h;
        std::memcpy(&h, in_, sizeof(h));
        if (h.phase != phase_) continue;
        ++r.received;
        if (latency) {
          r.latencyNs.push_back(static_cast<uint32_t>(
              std::min<int64_t>(NowNs() - h.sentNs, std::numeric_limits<uint32_t>::max())));
        }
      }
    }
  }

  // Takes the stragglers for a short while, then stamps the phase's duration.
  void Finish(PhaseResult& r, Clock::time_point start, bool latency = false) {
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto deadline = Clock::now() + 200ms;
    while (r.received < r.sent && Clock::now() < deadline)
      Drain(r, latency, 10'000'000);
  }

  Clients& clients_;
  sockaddr_in to_;
  std::vector<pollfd> pfds_;
  uint16_t phase_;
  char in_[65536];
  static inline uint16_t phases_ = 0;
};

// One forwarder's figures over every round.
struct Figures {
  std::vector<double> rates;  // datagrams per second, one per round
  std::vector<double> cpuUs;  // forwarder CPU per forwarded datagram, one per round
  uint64_t rateSent = 0, rateLost = 0;
  std::vector<uint32_t> latencyNs;  // every round's samples
  uint64_t bigSent = 0, bigLost = 0;
};

struct Forwarder {
  const char* name;
  uint16_t port;
  std::function<double()> cpu;  // CPU seconds used so far
  Figures fig;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Percentile(std::vector<uint32_t> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

// Each round measures every phase on both forwarders back to back, the order alternating, so
// that whatever else the machine does weighs on both alike.
std::vector<double> Measure(Clients& clients, Forwarder& ref, Forwarder& relay, const Options& o) {
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(o.seconds));
  std::vector<double> ratios;
  for (int round = 0; round < o.rounds; ++round) {
    Forwarder* order[2] = {&ref, &relay};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Forwarder* f : order) {
      Load load(clients, f->port);
      const double c0 = f->cpu();
      PhaseResult r = load.Saturate(o.size, o.window, duration);
      const double cpu = f->cpu() - c0;
      f->fig.rates.push_back(r.Rate());
      f->fig.cpuUs.push_back(r.received > 0 ? cpu * 1e6 / static_cast<double>(r.received) : 0);
      f->fig.rateSent += r.sent;
      f->fig.rateLost += r.Lost();
    }
    ratios.push_back(ref.fig.rates.back() > 0 ? relay.fig.rates.back() / ref.fig.rates.back() : 0);
    for (Forwarder* f : order) {
      Load load(clients, f->port);
      PhaseResult r = load.Paced(o.size, o.rate, duration, true);
      f->fig.latencyNs.insert(f->fig.latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
    }
    for (Forwarder* f : order) {
      Load load(clients, f->port);
      PhaseResult r = load.Paced(o.bigSize, o.rate, duration, false);
      f->fig.bigSent += r.sent;
      f->fig.bigLost += r.Lost();
    }
  }
  return ratios;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    try {
      if (name == "--pairs") {
        o.pairs = std::stoi(value);
      } else if (name == "--size") {
        o.size = std::stoul(value);
      } else if (name == "--big-size") {
        o.bigSize = std::stoul(value);
      } else if (name == "--seconds") {
        o.seconds = std::stod(value);
      } else if (name == "--window") {
        o.window = std::stoi(value);
      } else if (name == "--rounds") {
        o.rounds = std::stoi(value);
      } else if (name == "--rate") {
        o.rate = std::stoi(value);
      } else if (name == "--relay") {
        o.relay = value;
      } else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value in %s\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.pairs < 1 || o.pairs > 1000 || o.size < sizeof(Header) || o.size > 4096 ||
      o.bigSize < sizeof(Header) || o.bigSize > 4096 || !(o.seconds > 0 && o.seconds <= 60) ||
      o.window < 1 || o.window > 4096 || o.rate < 1 || o.rate > 1000 || o.rounds < 1 ||
      o.rounds > 100) {
    std::fprintf(stderr,
                 "out of range: pairs 1..1000, size and big-size %zu..4096, seconds 0..60, "
                 "window 1..4096, rate 1..1000, rounds 1..100\n",
                 sizeof(Header));
    return std::nullopt;
  }
  if (o.relay.empty()) o.relay = BinDir() + "/voiceRelay";
  return o;
}

void PrintRow(const Forwarder& f) {
  const Figures& g = f.fig;
  fmt::print("  {:<12} {:>12.0f} {:>14.2f} {:>10}/{:<10} {:>9.1f} {:>9.1f} {:>12}/{}\n", f.name,
             Median(g.rates), Median(g.cpuUs), g.rateLost, g.rateSent, Percentile(g.latencyNs, 0.5),
             Percentile(g.latencyNs, 0.99), g.bigLost, g.bigSent);
}

}  // namespace

int RunAudio(const std::vector<std::string>& args) {
  const auto parsed = ParseOptions(args);
  if (!parsed) return 2;
  const Options& o = *parsed;
  ::signal(SIGPIPE, SIG_IGN);

  // Before any thread starts: the reference is forked.
  Clients clients(o.pairs);
  if (!clients.Ok()) {
    std::fprintf(stderr, "cannot open the client sockets\n");
    return 1;
  }

  // The reference, with every pair routed by the clients' addresses.
  std::vector<std::pair<uint16_t, uint16_t>> routes;
  for (int p = 0; p < o.pairs; ++p)
    routes.emplace_back(clients.Port(2 * p), clients.Port(2 * p + 1));
  ReferenceForwarder fwd;
  if (!fwd.Start(routes)) {
    std::fprintf(stderr, "cannot start the reference forwarder\n");
    return 1;
  }

  // The relay, with every pair registered and acknowledged as genuine clients do it.
  RelayProcess relay;
  const uint16_t relayPort = FreePort(SOCK_DGRAM);
  if (!relay.Start(o.relay, relayPort) ||
      !relay.WaitFor("Audio server is listening", std::chrono::milliseconds(10'000))) {
    std::fprintf(stderr, "the relay %s did not start:\n%s\n", o.relay.c_str(),
                 relay.Output().c_str());
    return 1;
  }
  if (!clients.Register(relayPort, 10s)) {
    std::fprintf(stderr, "not every pair was acknowledged by the relay:\n%s\n",
                 relay.Output().c_str());
    return 1;
  }

  Forwarder ref{"reference", fwd.Port(), [&] { return fwd.CpuSeconds(); }, {}};
  Forwarder got{"voiceRelay", relayPort, [&] { return relay.CpuSeconds(); }, {}};
  const std::vector<double> ratios = Measure(clients, ref, got, o);
  relay.Stop();

  fmt::print("audio: {} pairs on loopback, {} rounds of {:.1f} s per phase and forwarder\n",
             o.pairs, o.rounds, o.seconds);
  fmt::print(
      "  rate: {}-byte datagrams, {} in flight (median of the rounds); latency: one way at {} "
      "datagrams/s per client ({} in all); loss: {}-byte datagrams at that pace\n",
      o.size, o.window, o.rate, o.rate * 2 * o.pairs, o.bigSize);
  fmt::print("  {:<12} {:>12} {:>14} {:>21} {:>9} {:>9} {:>23}\n", "forwarder", "datagrams/s",
             "cpu us/dgram", "lost/sent (rate)", "p50 us", "p99 us", "lost/sent (big, paced)");
  PrintRow(ref);
  PrintRow(got);
  std::string perRound;
  for (double r : ratios)
    perRound += fmt::format(" {:.0f}%", 100 * r);
  fmt::print(
      "  voiceRelay rate: {:.0f}% of the reference (median of rounds:{}); CPU per "
      "datagram: {:.0f}% of the reference's\n",
      100 * Median(ratios), perRound,
      Median(ref.fig.cpuUs) > 0 ? 100 * Median(got.fig.cpuUs) / Median(ref.fig.cpuUs) : 0.0);
  fmt::print("  added latency against the reference: p50 {:+.1f} us, p99 {:+.1f} us\n",
             Percentile(got.fig.latencyNs, 0.5) - Percentile(ref.fig.latencyNs, 0.5),
             Percentile(got.fig.latencyNs, 0.99) - Percentile(ref.fig.latencyNs, 0.99));
  return 0;
}

}  // namespace tqbench
