// The pairing table: where the handlers of two clients that name each other meet.

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

namespace {

std::string roleIdKey(int32_t role, std::string_view id) {
  return fmt::format("{}-{}", role, id);
}

utils::TQClientPairError refusal(std::string id, int32_t code) {
  return utils::TQClientPairError{std::move(id), code};
}

}  // namespace

bool TQServer::isQuickPair(const TQPairInfo* other, const proto::TQSessionInitMsg& sim) {
  return QuickIdEnabled && other != nullptr && other->Sim.Role == proto::RoleControlled &&
         other->Sim.QuickMode && sim.OtherId == other->Sim.Id && isQuickIdActive(other->Sim.Id);
}

PairResult TQServer::pairClient(const proto::TQSessionInitMsg& sim,
                                std::shared_ptr<utils::TQConnTimeout> conn,
                                asio::any_io_executor ex) {
  PairResult r;
  std::scoped_lock lock(clientMutex);
  if (sim.QuickMode) {
    if (!QuickIdEnabled) {
      r.error = refusal(sim.Id, proto::UninitCodeQuickIdDisabled);
      return r;
    }
    if (sim.Role == proto::RoleControlled) {
      if (sim.Id.empty() || sim.Id != sim.OtherId) {
        r.error = refusal(sim.Id, proto::UninitCodeQuickIdInvalid);
        return r;
      }
      if (!isQuickIdActive(sim.Id)) {
        r.error = refusal(sim.Id, proto::UninitCodeQuickIdExpired);
        return r;
      }
    } else {
      const int status = quickIdStatus(sim.OtherId);
      if (status == quickIdStatusUsed) {
        r.error = refusal(sim.OtherId, proto::UninitCodeQuickIdUsed);
      } else if (status == quickIdStatusExpired) {
        r.error = refusal(sim.OtherId, proto::UninitCodeQuickIdExpired);
      } else if (status != quickIdStatusActive) {
        r.error = refusal(sim.OtherId, proto::UninitCodeQuickIdInvalid);
      }
      if (r.error) return r;
    }
  }
  if (sim.Role == proto::RoleControl) {
    // Either mode: a controlling client that names a quick id learns its state.
    const int status = quickIdStatus(sim.OtherId);
    if (status == quickIdStatusUsed) {
      r.error = refusal(sim.OtherId, proto::UninitCodeQuickIdUsed);
      return r;
    }
    if (status == quickIdStatusExpired) {
      r.error = refusal(sim.OtherId, proto::UninitCodeQuickIdExpired);
      return r;
    }
  }
  std::string currentKey = roleIdKey(sim.Role, sim.Id);
  if (clientPairMap.contains(currentKey)) {
    r.error = refusal(sim.Id, proto::UninitCodeIdAlreadyExist);
    return r;
  }
  const int32_t roleToPair =
      sim.Role == proto::RoleControl ? proto::RoleControlled : proto::RoleControl;
  std::string otherKey = roleIdKey(roleToPair, sim.OtherId);
  std::shared_ptr<TQPairInfo> other;
  if (auto it = clientPairMap.find(otherKey); it != clientPairMap.end()) other = it->second;
  if (other) {
    if (!other->PeerKey.empty()) {
      // A waiting record takes one peer. Only a quick-id holder can be found again once matched
      // (its id stays active until the new pair has used it up): the id is taken.
      r.error = refusal(sim.OtherId, other->Sim.QuickMode ? proto::UninitCodeQuickIdUsed
                                                          : proto::UninitCodeIdAlreadyExist);
      return r;
    }
    if (other->Sim.OtherId != sim.Id && !isQuickPair(other.get(), sim)) {
      r.error = refusal(sim.OtherId, proto::UninitCodeIdAlreadyExist);
      return r;
    }
  }
  const TimePoint now = clock();
  auto current = std::make_shared<TQPairInfo>();
  current->Sim = sim;
  current->Cnn = std::move(conn);
  current->CreatedAt = now;
  current->Ex = other ? other->Ex : std::move(ex);
  if (other) {
    current->PeerKey = otherKey;
    current->PairedAt = now;
    other->PeerKey = currentKey;
    if (other->PairedAt == TimePoint{}) other->PairedAt = now;
  }
  clientPairMap.emplace(std::move(currentKey), current);
  r.current = std::move(current);
  r.other = std::move(other);
  r.clientCount = static_cast<int32_t>(clientPairMap.size());
  return r;
}

void TQServer::removeClient(const std::shared_ptr<TQPairInfo>& current) {
  if (!current) return;
  const std::string key = roleIdKey(current->Sim.Role, current->Sim.Id);
  std::scoped_lock lock(clientMutex);
  if (auto it = clientPairMap.find(key); it != clientPairMap.end() && it->second == current) {
    clientPairMap.erase(it);
  }
  if (!current->PeerKey.empty()) {
    auto it = clientPairMap.find(current->PeerKey);
    if (it != clientPairMap.end() && it->second->PeerKey == key) clientPairMap.erase(it);
  }
}

int TQServer::cleanupWaitingPairs(TimePoint now) {
  if (PairTimeoutSec <= 0) return 0;
  const Duration limit = std::chrono::seconds(PairTimeoutSec);
  std::scoped_lock lock(clientMutex);
  // Only the entry goes: the waiting handler keeps its record and waits until its own deadline.
  return static_cast<int>(std::erase_if(clientPairMap, [&](const auto& kv) {
    const TQPairInfo& p = *kv.second;
    return p.PeerKey.empty() && p.CreatedAt != TimePoint{} && now - p.CreatedAt > limit;
  }));
}

size_t TQServer::clientCount() {
  std::scoped_lock lock(clientMutex);
  return clientPairMap.size();
}

void TQServer::wakeWaiters() {
  std::scoped_lock lock(clientMutex);
  for (const auto& [key, rec] : clientPairMap) {
    if (!rec->PeerKey.empty()) continue;
    // The wake-up owns the record; it runs on the waiter's own thread.
    utils::RequestStop(rec);
  }
}

}  // namespace server::core
