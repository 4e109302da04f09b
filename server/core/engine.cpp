/*
 * Builds, starts and stops the TQServer. The constructor stores the settings and creates the
 * thread pool. Start opens the TCP listener and, when enabled, a UDP socket on the same port
 * number, then spawns the accept, packet, push, quick-id cleanup and state cleanup tasks on the
 * pool's first context. Every task is registered with exitWg. Stop closes exitCh, wakes waiting
 * handlers and closes the sockets before waiting on exitWg, so it returns only after those tasks
 * have ended.
 */
#include "server/core/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"
#include "utils/engine.hpp"

namespace server::core {

using platform::Log;

// A zero or negative quick-id TTL, max tries or cleanup interval falls back to the built-in
// quick-id defaults. A thread count of 0 uses the hardware thread count.
TQServer::TQServer(int32_t port, int32_t connNumLimit, bool packetServerEnabled,
                   int32_t pairTimeoutSec, int32_t silenceTimeoutSec, std::string fileRelayAddr,
                   int32_t fileRelayPort, std::string voiceRelayAddr, int32_t voiceRelayPort,
                   bool quickIdEnabled, int32_t quickIdTTLSec, int32_t quickIdMaxTries,
                   int32_t quickIdCleanupSec, bool verboseMode, size_t threads)
    : Port(port),
      ConnNumLimit(connNumLimit),
      PacketServerEnabled(packetServerEnabled),
      PairTimeoutSec(pairTimeoutSec),
      SilenceTimeoutSec(silenceTimeoutSec),
      FileRelayAddr(std::move(fileRelayAddr)),
      FileRelayPort(fileRelayPort),
      VoiceRelayAddr(std::move(voiceRelayAddr)),
      VoiceRelayPort(voiceRelayPort),
      QuickIdEnabled(quickIdEnabled),
      QuickIdTTL(quickIdTTLSec > 0 ? Duration(std::chrono::seconds(quickIdTTLSec))
                                   : quickIdDefaultTTL),
      QuickIdLength(quickIdDefaultLength),
      QuickIdMaxTries(quickIdMaxTries > 0 ? quickIdMaxTries : quickIdDefaultMaxTries),
      QuickIdCleanupEvery(quickIdCleanupSec > 0 ? Duration(std::chrono::seconds(quickIdCleanupSec))
                                                : quickIdCleanupInterval),
      VerboseMode(verboseMode),
      pool_(std::make_unique<platform::IoPool>(threads > 0 ? threads
                                                           : std::thread::hardware_concurrency())) {
}

TQServer::~TQServer() {
  Stop();
  // The engine's sockets go while their contexts still exist; nothing uses them after Stop.
  listener.reset();
  packetConn.reset();
  // Ends the threads and destroys every task still running while the tables are still here.
  pool_.reset();
}

std::unique_ptr<TQServer> NewServer(int32_t port, int32_t connNumLimit, bool packetServerEnabled,
                                    int32_t pairTimeoutSec, int32_t silenceTimeoutSec,
                                    std::string fileRelayAddr, int32_t fileRelayPort,
                                    std::string voiceRelayAddr, int32_t voiceRelayPort,
                                    bool quickIdEnabled, int32_t quickIdTTLSec,
                                    int32_t quickIdMaxTries, int32_t quickIdCleanupSec,
                                    bool verboseMode) {
  return std::make_unique<TQServer>(port, connNumLimit, packetServerEnabled, pairTimeoutSec,
                                    silenceTimeoutSec, std::move(fileRelayAddr), fileRelayPort,
                                    std::move(voiceRelayAddr), voiceRelayPort, quickIdEnabled,
                                    quickIdTTLSec, quickIdMaxTries, quickIdCleanupSec, verboseMode);
}

platform::Error TQServer::Start() {
  // Calling Start on a running server does nothing and reports success.
  if (!isStopped.load()) return {};
  auto ex = pool_->At(0).get_executor();
  auto l = platform::CapListener::Listen(ex, static_cast<uint16_t>(Port), ConnNumLimit);
  if (!l) return l.error();
  if (PacketServerEnabled) {
    auto udp = platform::BindUdp(ex, static_cast<uint16_t>(Port));
    // If the UDP bind fails, the TCP listener is closed again, so a failed Start leaves no
    // listener open and isStopped unchanged.
    if (!udp) {
      (*l)->Close();
      return udp.error();
    }
    packetConn.emplace(std::move(*udp));
    boost::system::error_code ec;
    // The port is read back from the bound socket; an error from the lookup is ignored.
    packetPort_ = packetConn->local_endpoint(ec).port();
  }
  listener = std::move(*l);
  listenPort_ = listener->Port();
  // isStopped is cleared before any task is spawned, so the accept loop, which is handed this
  // flag, does not start out seeing the server as stopped.
  isStopped.store(false);

  // spawnEngineTask adds each task to exitWg so Stop can wait for it. The packet receiver and push
  // sender exist only with the UDP socket, and the quick-id cleanup only with quick ids enabled.
  spawnEngineTask(ex, acceptLoop());
  if (PacketServerEnabled) {
    spawnEngineTask(ex, packetReceiver());
    spawnEngineTask(ex, pushSender());
  }
  if (QuickIdEnabled) spawnEngineTask(ex, quickIdCleanupLoop());
  spawnEngineTask(ex, stateCleanupLoop());
  return {};
}

void TQServer::Stop() {
  // The exchange lets Stop do its work once, even when the destructor calls it after an explicit
  // Stop.
  if (isStopped.exchange(true)) return;
  // Closing exitCh ends the Sleep in stateCleanupLoop and the Take in pushSender; this is how
  // those loops learn to exit.
  exitCh.Close();
  wakeWaiters();
  listener->Close();
  if (packetConn) {
    // Sockets are closed on their own context, never from this thread.
    asio::post(pool_->At(0), [this] {
      boost::system::error_code ignored;
      packetConn->close(ignored);
    });
  }
  // Blocks until every spawned engine task has finished.
  exitWg.Wait();
  Log("Server stopped");
}

void TQServer::spawnEngineTask(asio::any_io_executor ex, asio::awaitable<void> task) {
  utils::SpawnEngineTask(ex, std::move(task), exitWg);
}

asio::awaitable<void> TQServer::acceptLoop() {
  auto serve = [this](platform::Conn conn) { return process(std::move(conn)); };
  co_await utils::AcceptLoop(*listener, *pool_, isStopped, "Server", serve);
}

asio::awaitable<void> TQServer::stateCleanupLoop() {
  for (;;) {
    // Sleep returns false once exitCh is closed, which ends the loop. Otherwise each pass sweeps
    // waiting pairs and client addresses against a single reading of the clock.
    const bool ticked = co_await exitCh.Sleep(timings.stateCleanupInterval);
    if (!ticked) break;
    const TimePoint now = clock();
    const int pairsRemoved = cleanupWaitingPairs(now);
    const auto [addrExpired, addrEvicted] = cleanupClientAddrs(now);
    if (pairsRemoved > 0) Log("Server cleaned stale waiting pairs: {}", pairsRemoved);
    if (addrExpired > 0 || addrEvicted > 0) {
      Log("Server cleaned client addresses expired={} evicted={}", addrExpired, addrEvicted);
    }
  }
}

}  // namespace server::core
