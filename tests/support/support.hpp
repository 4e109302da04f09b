#pragma once

// Test helpers: a log capture, blocking loopback clients, and running coroutines to completion.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/log.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// Captures every log entry while it lives.
class CaptureLog : public platform::LogSink {
 public:
  CaptureLog() { platform::SetLogSink(this); }
  ~CaptureLog() override { platform::SetLogSink(nullptr); }

  void WriteEntry(std::string_view entry) override;

  std::vector<std::string> Lines();
  // Count of entries that contain `text`.
  size_t Count(std::string_view text);
  // Waits until an entry contains `text`; false after `timeout`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 5000ms);
  // Waits until `n` entries contain `text`.
  bool WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout = 5000ms);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A blocking loopback TCP client.
class Client {
 public:
  Client() = default;
  explicit Client(uint16_t port) { Connect(port); }
  ~Client();
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept;

  bool Connect(uint16_t port);
  void Send(std::string_view bytes);
  // Reads exactly n bytes, or fewer when the stream ends or `timeout` passes.
  std::string Recv(size_t n, std::chrono::milliseconds timeout = 5000ms);
  // Reads until end of stream (or reset); nullopt when `timeout` passes first.
  std::optional<std::string> RecvUntilClosed(std::chrono::milliseconds timeout = 5000ms);
  // True when the server closed the connection (end of stream or reset) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = 5000ms);
  void ShutdownWrite();
  void Close();
  int Fd() const { return fd_; }
  // Sets a small receive buffer before connecting, so that a peer's writes block early.
  static Client WithSmallReceiveBuffer(uint16_t port, int bytes);

 private:
  int fd_ = -1;
};

// A free loopback TCP port (bound and released, so a race with other programs is possible but
// unlikely).
uint16_t FreePort();

// A monotonic clock that tests move by hand.
template <class TimePoint>
struct ManualClockFor {
  std::atomic<int64_t> ns{1'000'000'000'000};
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Runs handlers of `ctx` (which must not be running elsewhere) until every future is ready.
template <class... F>
void RunUntilReady(boost::asio::io_context& ctx, F&... futures) {
  ctx.restart();
  auto ready = [](auto& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  while (!(ready(futures) && ...))
    ctx.run_one();
}

// Runs `aw` on `ctx` (which must not be running elsewhere) until it completes; other work on the
// context (timers armed by the coroutine) is left pending.
template <class T>
T RunCo(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw) {
  auto f = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    ctx.run_one();
  return f.get();
}

}  // namespace testing_support
