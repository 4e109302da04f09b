// The packet server: signed UDP heartbeats record each client's last UDP address.

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

// The address table allows eight entries per permitted connection, clamped to
// clientAddrMinEntries..clientAddrMaxEntries. The product is computed in 64 bits so a large limit
// cannot overflow int32; 1000 connections give 8000 before the clamp.
int TQServer::clientAddrCapacity() const {
  if (ConnNumLimit <= 0) return clientAddrMinEntries;
  const int64_t c = int64_t{8} * ConnNumLimit;
  return static_cast<int>(std::clamp<int64_t>(c, clientAddrMinEntries, clientAddrMaxEntries));
}

// An address lives for twice the longer of the silence and pair timeouts, and never less than 120
// seconds. Silence 300 with pair 60 gives 600s; silence 0 (disabled) with pair 10 gives 10, which
// is raised to 60, so 120s.
Duration TQServer::clientAddrTTL() const {
  Duration l = std::max<Duration>(std::chrono::seconds(SilenceTimeoutSec),
                                  std::chrono::seconds(PairTimeoutSec));
  if (l < 60s) l = 60s;
  return 2 * l;
}

namespace {

// Removes the `removeCount` records with the earliest times; the caller holds the lock.
int trimOldestClientAddrsLocked(std::unordered_map<std::string, utils::TQClientAddrInfo>& map,
                                int removeCount) {
  if (removeCount <= 0 || map.empty()) return 0;
  struct addrEntry {
    const std::string* id;
    TimePoint time;
  };
  // Pointers to the keys stay valid because nothing is erased while they are collected.
  // partial_sort orders only the first n entries by time, which costs less than a full sort when
  // few entries go.
  std::vector<addrEntry> entries;
  entries.reserve(map.size());
  for (const auto& [id, info] : map)
    entries.push_back({&id, info.Time});
  // A removeCount larger than the table removes every record present.
  const size_t n = std::min(entries.size(), static_cast<size_t>(removeCount));
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n),
                    entries.end(),
                    [](const addrEntry& a, const addrEntry& b) { return a.time < b.time; });
  // The victims' names are copied before erasing, so no erase is given a key that lives in the
  // node it destroys.
  std::vector<std::string> victims;
  victims.reserve(n);
  for (size_t i = 0; i < n; ++i)
    victims.push_back(*entries[i].id);
  for (const auto& id : victims)
    map.erase(id);
  return static_cast<int>(n);
}

}  // namespace

// An empty id is never stored. A known id at the same address only has its time moved forward. A
// new id or a changed address replaces the record and may push the table over capacity; the oldest
// records are then dropped immediately rather than waiting for the cleanup loop.
void TQServer::saveClientAddr(const std::string& id, const platform::udp::endpoint& addr) {
  if (id.empty()) return;
  const TimePoint now = clock();
  const std::string addrText = platform::EndpointString(addr);
  int evicted = 0;
  {
    std::scoped_lock lock(clientAddrMutex);
    auto it = clientAddrMap.find(id);
    // Endpoints are compared by their text form.
    if (it != clientAddrMap.end() && platform::EndpointString(it->second.Addr) == addrText) {
      it->second.Time = now;  // a refresh: nothing logged, nothing trimmed
      return;
    }
    clientAddrMap.insert_or_assign(id, utils::TQClientAddrInfo{addr, now});
    const int over = static_cast<int>(clientAddrMap.size()) - clientAddrCapacity();
    if (over > 0) evicted = trimOldestClientAddrsLocked(clientAddrMap, over);
  }
  // Both log lines are written after the lock is released.
  if (VerboseMode) Log("Client address saved id: {} addr: {}", id, addrText);
  if (evicted > 0) Log("Client address map reached capacity, evicted oldest entries: {}", evicted);
}

// Expiry is also checked on read: a record older than the TTL is erased here and reported as
// absent, even before the cleanup loop reaches it. The returned value is a copy taken under the
// lock.
std::optional<utils::TQClientAddrInfo> TQServer::getClientAddr(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const TimePoint now = clock();
  const Duration ttl = clientAddrTTL();
  std::scoped_lock lock(clientAddrMutex);
  auto it = clientAddrMap.find(id);
  if (it == clientAddrMap.end()) return std::nullopt;
  if (now - it->second.Time > ttl) {
    clientAddrMap.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::pair<int, int> TQServer::cleanupClientAddrs(TimePoint now) {
  const Duration ttl = clientAddrTTL();
  std::scoped_lock lock(clientAddrMutex);
  // Expired records are removed first, then any excess over capacity is trimmed oldest first; the
  // pair returned is (expired, evicted).
  const int expired = static_cast<int>(
      std::erase_if(clientAddrMap, [&](const auto& kv) { return now - kv.second.Time > ttl; }));
  const int over = static_cast<int>(clientAddrMap.size()) - clientAddrCapacity();
  const int evicted = over > 0 ? trimOldestClientAddrsLocked(clientAddrMap, over) : 0;
  return {expired, evicted};
}

asio::awaitable<void> TQServer::packetReceiver() {
  boost::system::error_code ec;
  Log("Server is ready to receive packets on {}",
      platform::EndpointString(packetConn->local_endpoint(ec)));
  // One buffer is reused for every datagram; each datagram is fully handled before the next
  // receive.
  std::array<char, packetBufferSize> packetBytes;
  platform::udp::endpoint sender;
  for (;;) {
    // A longer datagram is cut to the buffer; the rest is lost.
    auto [err, n] = co_await packetConn->async_receive_from(asio::buffer(packetBytes), sender,
                                                            asio::as_tuple(asio::use_awaitable));
    // Any receive error ends the loop, and with it the receiver task.
    if (err) {
      // Stop closes the socket: a local close reads as the closed condition.
      boost::system::error_code shown = err;
      if (err == asio::error::operation_aborted || err == asio::error::bad_descriptor) {
        shown = platform::Errc::kClosed;
      }
      Log("Failed to read packet error: {}", shown);
      break;
    }
    const std::string from = platform::EndpointString(sender);
    proto::TQPacket packet;
    if (auto perr =
            platform::json::Decode(std::string_view(packetBytes.data(), n), packet, "TQPacket")) {
      Log("Failed to parse packet from {} error: {}", from, perr);
      continue;
    }
    // Only packets that pass the signature check with SignKey are acted on. For a heartbeat,
    // Content is the client id whose sender address is recorded; packets of other kinds are
    // dropped.
    if (!packet.IsValid(SignKey)) {
      Log("Invalid packet from {}", from);
      continue;
    }
    if (packet.Kind == proto::PacketHeartBeat) saveClientAddr(packet.Content, sender);
  }
}

}  // namespace server::core
