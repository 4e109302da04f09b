// The pairing table: where the handlers of two clients that name each other meet.

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

namespace {

utils::TQClientPairError refusal(std::string id, int32_t code) {
  return utils::TQClientPairError{std::move(id), code};
}

}  // namespace

// A controlled client in quick mode whose id is still active accepts any controlling client that
// names that id, even though the holder's own OtherId is itself rather than the newcomer's id.
bool TQServer::isQuickPair(const TQPairInfo* other, const proto::TQSessionInitMsg& sim) {
  return QuickIdEnabled && other != nullptr && other->Sim.Role == proto::RoleControlled &&
         other->Sim.QuickMode && sim.OtherId == other->Sim.Id && isQuickIdActive(other->Sim.Id);
}

PairResult TQServer::pairClient(const proto::TQSessionInitMsg& sim,
                                std::shared_ptr<utils::TQConnTimeout> conn,
                                asio::any_io_executor ex) {
  // Every check and the table update happen under one lock, so two clients arriving together
  // cannot both claim the same slot or the same waiting peer.
  PairResult r;
  std::scoped_lock lock(clientMutex);
  if (sim.QuickMode) {
    if (!QuickIdEnabled) {
      r.error = refusal(sim.Id, proto::UninitCodeQuickIdDisabled);
      return r;
    }
    if (sim.Role == proto::RoleControlled) {
      // A quick-id holder must name itself as its peer, and its id must still be active.
      if (sim.Id.empty() || sim.Id != sim.OtherId) {
        r.error = refusal(sim.Id, proto::UninitCodeQuickIdInvalid);
        return r;
      }
      if (!isQuickIdActive(sim.Id)) {
        r.error = refusal(sim.Id, proto::UninitCodeQuickIdExpired);
        return r;
      }
    } else {
      // Any status other than used, expired or active is refused as invalid.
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
  // This check also runs outside quick mode, so a controlling client that names a spent or expired
  // quick id is refused with that reason.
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
  // Records are keyed by role and id, so the same id can wait once as controlling and once as
  // controlled.
  std::string currentKey = utils::roleIdKey(sim.Role, sim.Id);
  if (clientPairMap.contains(currentKey)) {
    r.error = refusal(sim.Id, proto::UninitCodeIdAlreadyExist);
    return r;
  }
  const int32_t roleToPair =
      sim.Role == proto::RoleControl ? proto::RoleControlled : proto::RoleControl;
  // A client pairs with the record of the opposite role stored under its own OtherId.
  std::string otherKey = utils::roleIdKey(roleToPair, sim.OtherId);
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
    // Example: controlled A with OtherId B is waiting, and controlling B arrives naming A. It
    // finds A, and A's OtherId equals B, so the two pair. A waiting record that names someone else
    // causes a refusal, unless it is a quick-id holder.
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
  // The new record takes the waiting peer's executor, so both handlers of a pair share one
  // executor.
  current->Ex = other ? other->Ex : std::move(ex);
  if (other) {
    current->PeerKey = otherKey;
    current->PairedAt = now;
    other->PeerKey = currentKey;
    // A peer keeps the time at which it was first paired.
    if (other->PairedAt == TimePoint{}) other->PairedAt = now;
  }
  clientPairMap.emplace(std::move(currentKey), current);
  r.current = std::move(current);
  r.other = std::move(other);
  // The count includes the record just added.
  r.clientCount = static_cast<int32_t>(clientPairMap.size());
  return r;
}

void TQServer::removeClient(const std::shared_ptr<TQPairInfo>& current) {
  if (!current) return;
  const std::string key = utils::roleIdKey(current->Sim.Role, current->Sim.Id);
  std::scoped_lock lock(clientMutex);
  utils::RemovePairedLocked(clientPairMap, current, key);
}

int TQServer::cleanupWaitingPairs(TimePoint now) {
  // A pair timeout of 0 or less disables the sweep.
  if (PairTimeoutSec <= 0) return 0;
  std::scoped_lock lock(clientMutex);
  return utils::SweepWaitingLocked(clientPairMap, now, std::chrono::seconds(PairTimeoutSec));
}

size_t TQServer::clientCount() {
  std::scoped_lock lock(clientMutex);
  return clientPairMap.size();
}

void TQServer::wakeWaiters() {
  std::scoped_lock lock(clientMutex);
  utils::WakeWaitersLocked(clientPairMap);
}

}  // namespace server::core
