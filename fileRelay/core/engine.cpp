// The file relay's engine: start, stop, the accept loop and the state cleanup.

#include "fileRelay/core/file_relay.hpp"

#include <thread>

#include "platform/log.hpp"
#include "utils/engine.hpp"

namespace fileRelay::core {

using platform::Log;

// A transfer duration of 0 or less falls back to the engine's own default rather than disabling
// the limit. A thread count of 0 asks the standard library for the hardware concurrency.
TQFileRelay::TQFileRelay(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                         int32_t fileSizeLimit, int32_t transferIdleSec,
                         int32_t transferMaxDurationSec, size_t threads)
    : Port(port),
      ConnNumLimit(connNumLimit),
      PairTimeoutSec(pairTimeoutSec),
      FileSizeLimit(fileSizeLimit),
      TransferIdleTimeout(transferIdleSec > 0 ? Duration(std::chrono::seconds(transferIdleSec))
                                              : defaultTransferIdle),
      TransferMaxDuration(transferMaxDurationSec > 0
                              ? Duration(std::chrono::seconds(transferMaxDurationSec))
                              : defaultTransferMax),
      pool_(std::make_unique<platform::IoPool>(threads > 0 ? threads
                                                           : std::thread::hardware_concurrency())) {
}

TQFileRelay::~TQFileRelay() {
  // On an engine that never started, isStopped is still true, so Stop returns before touching the
  // null listener.
  Stop();
  // The listener goes while its context still exists; nothing uses it after Stop.
  listener.reset();
  // Ends the threads and destroys every task still running while the table is still here.
  pool_.reset();
}

std::unique_ptr<TQFileRelay> NewServer(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                                       int32_t fileSizeLimit, int32_t transferIdleSec,
                                       int32_t transferMaxDurationSec) {
  return std::make_unique<TQFileRelay>(port, connNumLimit, pairTimeoutSec, fileSizeLimit,
                                       transferIdleSec, transferMaxDurationSec);
}

// Both the listener and the two engine tasks use the pool's first context. isStopped turns false
// only after the listener opened, so a failed Start leaves the engine stopped and it can be
// started again. listenPort_ is read back from the listener, which is how a Port of 0 reports the
// port actually bound.
platform::Error TQFileRelay::Start() {
  if (!isStopped.load()) return {};
  auto ex = pool_->At(0).get_executor();
  auto l = platform::CapListener::Listen(ex, static_cast<uint16_t>(Port), ConnNumLimit);
  if (!l) return l.error();
  listener = std::move(*l);
  listenPort_ = listener->Port();
  isStopped.store(false);
  utils::SpawnEngineTask(ex, acceptLoop(), exitWg);
  utils::SpawnEngineTask(ex, stateCleanupLoop(), exitWg);
  return {};
}

// The exchange lets only the first call proceed. The order matters: closing exitCh ends the
// cleanup sleep and any waiter polling it, wakeWaiters rouses waiting pair records, and closing
// the listener ends the accept loop. Only then can exitWg.Wait return, once both spawned tasks
// have finished.
void TQFileRelay::Stop() {
  if (isStopped.exchange(true)) return;
  exitCh.Close();
  wakeWaiters();
  listener->Close();
  exitWg.Wait();
  Log("Data server stopped");
}

asio::awaitable<void> TQFileRelay::acceptLoop() {
  auto serve = [this](platform::Conn conn) { return process(std::move(conn)); };
  co_await utils::AcceptLoop(*listener, *pool_, isStopped, "Data server", serve);
}

asio::awaitable<void> TQFileRelay::stateCleanupLoop() {
  for (;;) {
    // Sleep yields false once exitCh is closed, which is how Stop ends this loop; a true result is
    // one full interval.
    const bool ticked = co_await exitCh.Sleep(timings.stateCleanupInterval);
    if (!ticked) break;
    // Uses the injectable clock, so tests can age records without waiting.
    const int removed = cleanupWaitingPairs(clock());
    if (removed > 0) Log("Data server cleaned stale waiting pairs: {}", removed);
  }
}

}  // namespace fileRelay::core
