#pragma once

// The threads and the stop machinery of an engine: one single-threaded io_context per core, a
// count of running engine tasks, and the exit signal that engine tasks sleep on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

namespace asio = boost::asio;

// N io_contexts, each run by one thread. Everything on one context runs on its thread, so the
// objects of a connection need no lock. Destroying the pool stops every context, joins the
// threads and destroys all work still queued before any context goes away, so sockets held by
// tasks of one context may refer to another.
class IoPool {
 public:
  explicit IoPool(size_t threads = std::thread::hardware_concurrency());
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t Size() const { return contexts_.size(); }
  asio::io_context& At(size_t i) { return *contexts_[i]; }
  // The next context in turn; safe from any thread.
  asio::io_context& Next();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// Counts running tasks; Wait returns once the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mutex_
};

// Closed once by Stop; every engine task that sleeps on it wakes at once and ends. Safe from any
// thread. Per-connection tasks are not woken here (their number makes a shared waiter list
// costly); the pairing table wakes them.
class ExitCh {
 public:
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the channel and wakes every sleeper. Later calls do nothing.
  void Close();
  // Sleeps for `d` on the calling coroutine's executor. Returns false when the channel is closed
  // (before or during the sleep), true when the time passed.
  asio::awaitable<bool> Sleep(std::chrono::nanoseconds d);
  // The same on a timer of the caller's, which others may cancel to wake the sleeper early (it
  // then returns true unless the channel is closed). The timer lives on the caller's context.
  asio::awaitable<bool> SleepOn(std::shared_ptr<asio::steady_timer> timer,
                                std::chrono::nanoseconds d);

 private:
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<std::weak_ptr<asio::steady_timer>> sleepers_;  // guarded by mutex_
};

}  // namespace platform
