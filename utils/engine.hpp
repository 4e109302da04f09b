#pragma once

// What the engines share about their lifecycle: engine tasks counted for Stop, and the accept
// loop that hands every accepted connection to its own task on the next context.

#include <atomic>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"

namespace utils {

namespace asio = boost::asio;

// Starts an engine task on `ex`, counted in `exitWg` until it ends. A task that fails is logged.
void SpawnEngineTask(const asio::any_io_executor& ex, asio::awaitable<void> task,
                     platform::WaitGroup& exitWg);

// Accepts until the listener fails after Stop set `isStopped`, handing each connection to
// `serve(conn)` on the context it was accepted onto; those tasks are not counted. `name` starts
// the log lines ("Server", "Data server") and must outlive the loop.
template <class Serve>
asio::awaitable<void> AcceptLoop(platform::CapListener& listener, platform::IoPool& pool,
                                 const std::atomic<bool>& isStopped, std::string_view name,
                                 Serve serve) {
  platform::Log("{} is listening to {}", name, listener.LocalAddr());
  for (;;) {
    auto conn = co_await listener.Accept(pool.Next());
    if (!conn) {
      platform::Log("{} accept error {}", name, conn.error());
      if (isStopped.load()) break;
      continue;
    }
    auto ex = conn->Socket().get_executor();
    asio::co_spawn(ex, serve(std::move(*conn)), asio::detached);
  }
}

// The tail of every program's main: starts `engine`; when that fails, logs
// "<startFailure> error: ..." and returns. Otherwise waits for the first SIGINT or SIGTERM, logs
// it, stops the engine and logs "Exit". The exit status is 0 either way.
template <class Engine>
int ServeUntilSignal(platform::SignalWaiter& signals, Engine& engine,
                     std::string_view startFailure) {
  if (auto err = engine.Start()) {
    platform::Log("{} error: {}", startFailure, err);
    return 0;
  }
  const int sig = signals.Wait();
  platform::Log("Signal {} caught, ready to exit", platform::SignalName(sig));
  engine.Stop();
  platform::Log("Exit");
  return 0;
}

}  // namespace utils
