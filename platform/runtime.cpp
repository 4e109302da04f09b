#include "platform/runtime.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace {

// An io_context whose pending work can be destroyed before the object itself goes.
class PoolContext : public asio::io_context {
 public:
  PoolContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

}  // namespace

IoPool::IoPool(size_t threads) {
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<PoolContext>());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

IoPool::~IoPool() {
  guards_.clear();
  for (auto& ctx : contexts_)
    ctx->stop();
  for (auto& t : threads_)
    t.join();
  // Work of one context may own sockets of another: destroy all queued work first.
  for (auto& ctx : contexts_)
    static_cast<PoolContext&>(*ctx).shutdown();
}

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void WaitGroup::Add(int n) {
  std::scoped_lock lock(mutex_);
  count_ += n;
}

void WaitGroup::Done() {
  std::scoped_lock lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

void ExitCh::Close() {
  std::vector<std::shared_ptr<asio::steady_timer>> wake;
  {
    std::scoped_lock lock(mutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    for (auto& w : sleepers_) {
      if (auto t = w.lock()) wake.push_back(std::move(t));
    }
    sleepers_.clear();
  }
  // A timer is touched only on its own context; the posted cancel runs there after the sleeper
  // has suspended, so no wake-up is lost.
  for (auto& t : wake) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

asio::awaitable<bool> ExitCh::Sleep(std::chrono::nanoseconds d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  co_return co_await SleepOn(std::move(timer), d);
}

asio::awaitable<bool> ExitCh::SleepOn(std::shared_ptr<asio::steady_timer> timer,
                                      std::chrono::nanoseconds d) {
  timer->expires_after(d);
  bool closed = false;
  {
    std::scoped_lock lock(mutex_);
    closed = closed_.load(std::memory_order_relaxed);
    if (!closed) sleepers_.push_back(timer);
  }
  if (closed) co_return false;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::scoped_lock lock(mutex_);
    std::erase_if(sleepers_, [&](const std::weak_ptr<asio::steady_timer>& w) {
      auto t = w.lock();
      return !t || t == timer;
    });
  }
  co_return !Closed();
}

}  // namespace platform
