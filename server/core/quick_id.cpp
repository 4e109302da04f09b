// The quick-ID registry: six-digit, short-lived ids that a user reads out to the other side.

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "server/core/server.hpp"

namespace server::core {

namespace {

// A default-constructed TimePoint is the registry's "not set" marker, so UsedUntil stays zero
// until consumeQuickId runs.
bool IsSet(TimePoint t) {
  return t != TimePoint{};
}

// Wall-clock seconds since the epoch, used only for the Unix expiry handed to clients; the
// registry itself works on the monotonic clock.
int64_t UnixSeconds(platform::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view sessionLogMode(std::initializer_list<const proto::TQSessionInitMsg*> msgs) {
  for (const auto* m : msgs) {
    if (m != nullptr && m->QuickMode) return "quick";
  }
  return "normal";
}

bool isQuickIdCode(std::string_view id, int length) {
  if (length <= 0 || id.size() != static_cast<size_t>(length)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string TQServer::sessionLogId(
    std::string_view id, std::initializer_list<const proto::TQSessionInitMsg*> msgs) const {
  // Both tests are needed: a quick-mode session whose id is not a code of the configured length is
  // logged unchanged. With length 6, "004217" becomes "Q004217".
  if (sessionLogMode(msgs) == "quick" && isQuickIdCode(id, QuickIdLength)) {
    return fmt::format("Q{}", id);
  }
  return std::string(id);
}

// Four entries per allowed connection, clamped to the client-address bounds: ConnNumLimit 100
// gives 400, 10 gives 128, 5000 gives 8192, and 0 or below gives 128. The product is taken in 64
// bits so a large limit cannot overflow int.
int TQServer::quickIdCapacity() const {
  if (ConnNumLimit <= 0) return clientAddrMinEntries;
  const int64_t c = int64_t{4} * ConnNumLimit;
  return static_cast<int>(std::clamp<int64_t>(c, clientAddrMinEntries, clientAddrMaxEntries));
}

// Caller must hold quickIdMutex. An unused entry lives until ExpiresAt and a used one until
// UsedUntil; the comparison is strict, so an entry whose deadline equals now survives. Returns how
// many were removed.
int TQServer::cleanupQuickIdsLocked(TimePoint now) {
  return static_cast<int>(std::erase_if(quickIdMap, [now](const auto& kv) {
    const QuickIdEntry& e = kv.second;
    const TimePoint deadline = IsSet(e.UsedUntil) ? e.UsedUntil : e.ExpiresAt;
    return now > deadline;
  }));
}

int TQServer::cleanupQuickIds() {
  const TimePoint now = clock();
  std::scoped_lock lock(quickIdMutex);
  return cleanupQuickIdsLocked(now);
}

size_t TQServer::quickIdCount() {
  std::scoped_lock lock(quickIdMutex);
  return quickIdMap.size();
}

platform::Result<IssuedQuickId> TQServer::issueQuickId() {
  if (!QuickIdEnabled) return platform::Error::Invalid("quick id disabled");
  const TimePoint now = clock();
  const auto wallNow = platform::WallClock::now();
  // No client can be filed under a code while it is drawn, checked and stored.
  std::scoped_lock lock(clientMutex, quickIdMutex);
  // Sweeping first keeps lapsed entries from counting against the capacity.
  cleanupQuickIdsLocked(now);
  if (quickIdMap.size() >= static_cast<size_t>(quickIdCapacity())) {
    return platform::Error::Invalid("quick id capacity reached");
  }
  if (QuickIdLength <= 0) return platform::Error::Invalid("invalid quick id length");
  // Size of the code space, 10^QuickIdLength: 1,000,000 for six digits. The guard stops
  // multiplying before uint32_t would overflow, so lengths of ten or more stay at 1,000,000,000.
  uint32_t maxRange = 1;
  for (int i = 0; i < QuickIdLength && maxRange <= UINT32_MAX / 10; ++i)
    maxRange *= 10;
  for (int attempt = 0; attempt < QuickIdMaxTries; ++attempt) {
    auto n = randomBelow(maxRange);
    if (!n) return n.error();
    // Zero-padded to QuickIdLength, so a draw of 4217 becomes "004217".
    std::string code = fmt::format("{:0{}}", *n, QuickIdLength);
    // A code still in the registry, including one in its used grace period, is drawn again rather
    // than reissued.
    if (quickIdMap.contains(code)) continue;
    // A code is also rejected while a client is filed in the pairing table under it with either
    // role prefix.
    if (clientPairMap.contains("0-" + code) || clientPairMap.contains("1-" + code)) continue;
    // One TTL gives both expiries: ExpiresAt on the monotonic clock, ExpireAtUnix on the wall
    // clock; with a 120 s TTL and wallNow at 1000 s, ExpireAtUnix is 1120.
    const TimePoint expiry = now + QuickIdTTL;
    IssuedQuickId issued{
        code, expiry,
        UnixSeconds(wallNow +
                    std::chrono::duration_cast<platform::WallClock::duration>(QuickIdTTL))};
    quickIdMap.emplace(std::move(code), QuickIdEntry{issued.Code, now, expiry, {}, {}});
    return issued;
  }
  return platform::Error::Invalid("quick id busy");
}

std::pair<TimePoint, bool> TQServer::getQuickIdExpireAt(const std::string& id) {
  // Lookups expire entries lazily: a passed deadline is erased here without waiting for the sweep.
  if (!QuickIdEnabled || id.empty()) return {{}, false};
  const TimePoint now = clock();
  std::scoped_lock lock(quickIdMutex);
  auto it = quickIdMap.find(id);
  if (it == quickIdMap.end()) return {{}, false};
  const QuickIdEntry& e = it->second;
  if (IsSet(e.UsedUntil)) {
    // A used id never counts as active again.
    if (now > e.UsedUntil) quickIdMap.erase(it);
    return {{}, false};
  }
  if (now > e.ExpiresAt) {
    quickIdMap.erase(it);
    return {{}, false};
  }
  return {e.ExpiresAt, true};
}

bool TQServer::isQuickIdActive(const std::string& id) {
  return getQuickIdExpireAt(id).second;
}

// A used entry reports used throughout its grace period and missing after it; an unused one goes
// active, then expired once, then missing.
int TQServer::quickIdStatus(const std::string& id) {
  if (!QuickIdEnabled || id.empty()) return quickIdStatusMissing;
  const TimePoint now = clock();
  std::scoped_lock lock(quickIdMutex);
  auto it = quickIdMap.find(id);
  if (it == quickIdMap.end()) return quickIdStatusMissing;
  const QuickIdEntry& e = it->second;
  if (IsSet(e.UsedUntil)) {
    if (now > e.UsedUntil) {
      quickIdMap.erase(it);
      return quickIdStatusMissing;
    }
    return quickIdStatusUsed;
  }
  if (now > e.ExpiresAt) {
    // Reported expired once; the next query finds it missing.
    quickIdMap.erase(it);
    return quickIdStatusExpired;
  }
  return quickIdStatusActive;
}

// The entry is marked used, not erased, so the code cannot be reissued for one more TTL and
// quickIdStatus reports it used. An unknown id is ignored.
void TQServer::consumeQuickId(const std::string& id) {
  if (!QuickIdEnabled || id.empty()) return;
  const TimePoint now = clock();
  std::scoped_lock lock(quickIdMutex);
  auto it = quickIdMap.find(id);
  if (it == quickIdMap.end()) return;
  it->second.UsedAt = now;
  it->second.UsedUntil = now + QuickIdTTL;
  it->second.ExpiresAt = now;
}

void TQServer::consumeQuickIdIfNeeded(const proto::TQSessionInitMsg* sim,
                                      const proto::TQSessionInitMsg* other) {
  // The side to be controlled waits under the quick id; the pair that formed uses it up.
  for (const auto* m : {sim, other}) {
    // Both handlers of a pair reach this through runSession, so a second call only moves the grace
    // period later.
    if (m != nullptr && m->QuickMode && m->Role == proto::RoleControlled) consumeQuickId(m->Id);
  }
}

asio::awaitable<void> TQServer::quickIdCleanupLoop() {
  for (;;) {
    // The loop ends when Sleep returns false, so Stop can end this task between sweeps.
    const bool ticked = co_await exitCh.Sleep(QuickIdCleanupEvery);
    if (!ticked) break;
    cleanupQuickIds();
  }
}

}  // namespace server::core
