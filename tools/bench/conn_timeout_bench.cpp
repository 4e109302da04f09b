// Cost of the connection wrapper on the relay's hot path: a loopback copy of 4096-byte chunks
// from one connection into another, through TQConnTimeout (with read and write timeouts set)
// and through the bare sockets with the same try-first-then-wait pattern.
//
//   build/bin/conn_timeout_bench --benchmark_repetitions=20 (add
//   --benchmark_enable_random_interleaving=true to spread drift over both)

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/net.hpp"
#include "utils/conn_timeout.hpp"

namespace {

namespace asio = boost::asio;
using platform::tcp;
using namespace std::chrono_literals;

constexpr size_t kChunk = 4096;
constexpr size_t kBytesPerIteration = size_t{64} << 20;

// Two accepted loopback connections: bytes written to `srcFd` arrive on `src`; bytes written to
// `dst` arrive on `dstFd`.
struct Pairs {
  asio::io_context ctx{1};
  std::optional<platform::Conn> src;
  std::optional<platform::Conn> dst;
  int srcFd = -1;
  int dstFd = -1;

  Pairs() {
    tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    src.emplace(Accept(acc, &srcFd), platform::CapPlace{});
    dst.emplace(Accept(acc, &dstFd), platform::CapPlace{});
  }
  ~Pairs() {
    ::close(srcFd);
    ::close(dstFd);
  }

  tcp::socket Accept(tcp::acceptor& acc, int* clientFd) {
    tcp::socket client(ctx);
    client.connect(acc.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket s(ctx);
    acc.accept(s);
    platform::PrepareAccepted(s);
    *clientFd = client.release();
    return s;
  }
};

void Feed(int fd, size_t n) {
  std::vector<char> buf(65536, 'x');
  while (n > 0) {
    const ssize_t w = ::send(fd, buf.data(), std::min(n, buf.size()), MSG_NOSIGNAL);
    if (w <= 0) return;
    n -= static_cast<size_t>(w);
  }
}

void Drain(int fd, size_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return;
    n -= static_cast<size_t>(r);
  }
}

asio::awaitable<void> CopyWrapped(utils::TQConnTimeout& in, utils::TQConnTimeout& out, size_t n) {
  char buf[kChunk];
  while (n > 0) {
    // As the relay does it: the try-first calls, awaiting only when they cannot finish.
    const std::span<char> space(buf, std::min(n, kChunk));
    auto r = in.TryRead(space);
    if (!r) r = co_await in.Read(space);
    if (r->ec) co_return;
    const auto w = out.TryWrite({buf, r->n});
    if (w.ec) co_return;
    if (w.n < r->n) {
      const std::span<const char> rest(buf + w.n, r->n - w.n);
      const auto more = co_await out.Write(rest);
      if (more.ec) co_return;
    }
    n -= r->n;
  }
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<void> CopyBare(tcp::socket& in, tcp::socket& out, size_t n) {
  char buf[kChunk];
  while (n > 0) {
    boost::system::error_code ec;
    const size_t got = in.read_some(asio::buffer(buf, std::min(n, kChunk)), ec);
    if (WouldBlock(ec)) {
      co_await in.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) co_return;
    size_t done = 0;
    while (done < got) {
      done += out.write_some(asio::buffer(buf + done, got - done), ec);
      if (WouldBlock(ec)) {
        co_await out.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      } else if (ec) {
        co_return;
      }
    }
    n -= got;
  }
}

template <class MakeCopy>
void RunCopy(benchmark::State& state, Pairs& p, MakeCopy makeCopy) {
  for (auto _ : state) {
    std::thread feeder(Feed, p.srcFd, kBytesPerIteration);
    std::thread drainer(Drain, p.dstFd, kBytesPerIteration);
    auto done = asio::co_spawn(p.ctx, makeCopy(), asio::use_future);
    p.ctx.restart();
    while (done.wait_for(0s) != std::future_status::ready)
      p.ctx.run_one();
    feeder.join();
    drainer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}

void BM_CopyBareSocket(benchmark::State& state) {
  Pairs p;
  RunCopy(state, p, [&] { return CopyBare(p.src->Socket(), p.dst->Socket(), kBytesPerIteration); });
}

void BM_CopyThroughWrapper(benchmark::State& state) {
  Pairs p;
  // Timeouts as the relay sets them: every read and write may arm the watchdog.
  utils::TQConnTimeout in(*p.src, 300s, 300s);
  utils::TQConnTimeout out(*p.dst, 300s, 300s);
  RunCopy(state, p, [&] { return CopyWrapped(in, out, kBytesPerIteration); });
}

BENCHMARK(BM_CopyBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyThroughWrapper)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
