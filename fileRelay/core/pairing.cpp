// The file relay's pairing table: where the tasks of two clients that name each other meet.

#include <fmt/format.h>

#include "fileRelay/core/file_relay.hpp"
#include "proto/control.hpp"

namespace fileRelay::core {

// Keys combine role and id. A client pairs with the record of the opposite role whose id equals
// its OtherId, and that record must name this client back. Example: control A naming B looks up
// (controlled, B); if B's record has OtherId A, they pair. If it names someone else, the error
// carries B; if (control, A) is already filed, the error carries A. No match files the record
// alone, to wait.
PairResult TQFileRelay::pairClient(const proto::TQDataSessionInitMsg& dsim,
                                   std::shared_ptr<utils::TQConnTimeout> conn,
                                   asio::any_io_executor ex) {
  PairResult r;
  std::scoped_lock lock(clientMutex);
  std::string currentKey = utils::roleIdKey(dsim.Role, dsim.Id);
  if (clientPairMap.contains(currentKey)) {
    r.error = utils::TQClientPairError{dsim.Id, proto::UninitCodeIdAlreadyExist};
    return r;
  }
  const int32_t roleToPair =
      dsim.Role == proto::RoleControl ? proto::RoleControlled : proto::RoleControl;
  std::string otherKey = utils::roleIdKey(roleToPair, dsim.OtherId);
  std::shared_ptr<TQPairInfo> other;
  if (auto it = clientPairMap.find(otherKey); it != clientPairMap.end()) other = it->second;
  if (other && other->Dsim.OtherId != dsim.Id) {
    r.error = utils::TQClientPairError{dsim.OtherId, proto::UninitCodeIdAlreadyExist};
    return r;
  }
  auto current = std::make_shared<TQPairInfo>();
  current->Dsim = dsim;
  current->Cnn = std::move(conn);
  current->CreatedAt = clock();
  // The newcomer adopts the waiter's executor, so both sides of a session share one thread.
  current->Ex = other ? other->Ex : std::move(ex);
  if (other) {
    // Each record learns the other's key, under the same lock that guards the table.
    current->PeerKey = otherKey;
    other->PeerKey = currentKey;
  }
  clientPairMap.emplace(std::move(currentKey), current);
  r.current = std::move(current);
  r.other = std::move(other);
  // The count includes the record just filed.
  r.clientCount = static_cast<int32_t>(clientPairMap.size());
  return r;
}

void TQFileRelay::removeClient(const std::shared_ptr<TQPairInfo>& current) {
  if (!current) return;
  // The key is built before locking, since it reads only this record's own message.
  const std::string key = utils::roleIdKey(current->Dsim.Role, current->Dsim.Id);
  std::scoped_lock lock(clientMutex);
  utils::RemovePairedLocked(clientPairMap, current, key);
}

int TQFileRelay::cleanupWaitingPairs(TimePoint now) {
  // A timeout of 0 or less disables the sweep entirely.
  if (PairTimeoutSec <= 0) return 0;
  std::scoped_lock lock(clientMutex);
  return utils::SweepWaitingLocked(clientPairMap, now, std::chrono::seconds(PairTimeoutSec));
}

size_t TQFileRelay::clientCount() {
  std::scoped_lock lock(clientMutex);
  return clientPairMap.size();
}

void TQFileRelay::wakeWaiters() {
  std::scoped_lock lock(clientMutex);
  utils::WakeWaitersLocked(clientPairMap);
}

}  // namespace fileRelay::core
