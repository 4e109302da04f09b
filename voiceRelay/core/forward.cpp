// Audio forwarding, and the sweep of clients that waited or stayed silent too long.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "voiceRelay/core/addr_text.hpp"
#include "voiceRelay/core/voice_relay.hpp"

namespace voiceRelay::core {

using platform::Log;

void TQVoiceRelay::handleAudio(const udp::endpoint& from, std::string_view datagram) {
  // The hot path: one lock, two lookups, one clock reading and one send, and no allocation.
  const AddrText fromText(from);
  const TimePoint now = clock();
  udp::endpoint peerAddr;
  {
    std::scoped_lock lock(clientMutex);
    auto current = clientsByIP.find(fromText.view());
    if (current == clientsByIP.end()) return;  // nobody registered there: dropped
    ClientInfo& sender = *current->second;
    sender.LastSeen = now;
    if (sender.PeerKey.empty()) return;  // still waiting for its peer: dropped
    auto peer = clients.find(sender.PeerKey);
    if (peer == clients.end() || !peer->second->Addr) return;
    // The peer's own audio may be silent; hearing from its partner keeps it registered.
    peer->second->LastSeen = now;
    peerAddr = *peer->second->Addr;
  }
  // Sent without the lock: a slow send must not hold up the cleanup task.
  if (!conn || !conn->is_open()) return;
  if (const auto ec = sendTo(peerAddr, datagram)) {
    Log("Audio forward error from {} to {} err={}", fromText.view(),
        platform::EndpointString(peerAddr), ec);
  }
}

asio::awaitable<void> TQVoiceRelay::cleanupLoop() {
  // Ticks at fixed points, as a ticker does; a tick missed while a sweep ran late is dropped.
  const Duration interval = timings.cleanupInterval;
  auto next = platform::Clock::now() + interval;
  for (;;) {
    const Duration wait = std::max(Duration::zero(), Duration(next - platform::Clock::now()));
    const bool ticked = co_await exitCh.Sleep(wait);
    if (!ticked) break;
    cleanupClients();
    next += interval;
    const auto now = platform::Clock::now();
    if (next <= now) next = now + interval;
  }
}

void TQVoiceRelay::cleanupClients() {
  const int32_t removed = cleanupClientsAt(clock());
  if (removed >= 1) Log("Audio cleaned stale clients: {}", removed);
}

int32_t TQVoiceRelay::cleanupClientsAt(TimePoint now) {
  std::vector<std::string> lines;  // logged once the lock is released
  int32_t removed = 0;
  {
    std::scoped_lock lock(clientMutex);
    if (PairTimeoutSec <= 0) return 0;
    const Duration limit = std::chrono::seconds(PairTimeoutSec);
    for (auto it = clients.begin(); it != clients.end();) {
      // Removing a record erases only its own entry and may send its peer back to waiting; the
      // next entry stays valid, and a peer sent back is judged by its new WaitingAt when the walk
      // reaches it.
      const auto next = std::next(it);
      const std::shared_ptr<ClientInfo> info = it->second;
      const char* reason = nullptr;
      if (info->PeerKey.empty() && now - info->WaitingAt > limit) {
        reason = "Audio remove idle ";  // pings do not extend a wait
      } else if (now - info->LastSeen > limit) {
        reason = "Audio remove timeout ";
      }
      if (reason != nullptr) {
        std::string key = it->first;
        removeClientLocked(key, info, now);
        lines.push_back(reason + key);
        ++removed;
      }
      it = next;
    }
  }
  for (auto& line : lines)
    Log("{}", line);
  return removed;
}

}  // namespace voiceRelay::core
