#pragma once

// BoundedQueue: a queue between tasks on any contexts, with a capacity. Producers may wait a
// bounded time for room; one consumer waits for items or for the exit channel. Waits are timers
// on the waiting task's own context, woken by a cancel posted there, so no wake-up is lost and no
// task blocks a thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace platform {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds `v`, waiting up to `limit` for room. False when the queue stayed full that long.
  asio::awaitable<bool> Put(T v, std::chrono::nanoseconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> timer;
    for (;;) {
      std::shared_ptr<asio::steady_timer> consumer;
      bool added = false;
      {
        std::scoped_lock lock(mutex_);
        if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          added = true;
          consumer = consumer_;
        } else {
          if (!timer) timer = std::make_shared<asio::steady_timer>(ex);
          producers_.push_back(timer);
        }
      }
      if (added) {
        if (consumer) asio::post(consumer->get_executor(), [consumer] { consumer->cancel(); });
        co_return true;
      }
      if (Clock::now() >= deadline) co_return false;
      timer->expires_at(deadline);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Takes the oldest item, or none; lets one waiting producer retry.
  std::optional<T> TryTake() {
    std::shared_ptr<asio::steady_timer> producer;
    std::optional<T> item;
    {
      std::scoped_lock lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item = std::move(items_.front());
      items_.pop_front();
      while (!producer && !producers_.empty()) {
        producer = producers_.front().lock();
        producers_.erase(producers_.begin());
      }
    }
    if (producer) asio::post(producer->get_executor(), [producer] { producer->cancel(); });
    return item;
  }

  // Waits for an item; none once `exitCh` is closed (items still queued are dropped).
  asio::awaitable<std::optional<T>> Take(ExitCh& exitCh) {
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    {
      std::scoped_lock lock(mutex_);
      consumer_ = timer;
    }
    std::optional<T> item;
    for (;;) {
      if (exitCh.Closed()) break;
      item = TryTake();
      if (item) break;
      // Woken by a producer's post or by the exit channel; the long bound only guards the loop.
      if (!co_await exitCh.SleepOn(timer, std::chrono::hours(1))) break;
    }
    {
      std::scoped_lock lock(mutex_);
      consumer_.reset();
    }
    co_return item;
  }

  size_t Size() {
    std::scoped_lock lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::deque<T> items_;                                       // guarded by mutex_
  std::shared_ptr<asio::steady_timer> consumer_;              // guarded by mutex_
  std::vector<std::weak_ptr<asio::steady_timer>> producers_;  // guarded by mutex_
};

}  // namespace platform
