// The file relay's pairing table: where the tasks of two clients that name each other meet.

#include <fmt/format.h>

#include "fileRelay/core/file_relay.hpp"
#include "proto/control.hpp"

namespace fileRelay::core {

namespace {

std::string roleIdKey(int32_t role, std::string_view id) {
  return fmt::format("{}-{}", role, id);
}

}  // namespace

PairResult TQFileRelay::pairClient(const proto::TQDataSessionInitMsg& dsim,
                                   std::shared_ptr<utils::TQConnTimeout> conn,
                                   asio::any_io_executor ex) {
  PairResult r;
  std::scoped_lock lock(clientMutex);
  std::string currentKey = roleIdKey(dsim.Role, dsim.Id);
  if (clientPairMap.contains(currentKey)) {
    r.error = utils::TQClientPairError{dsim.Id, proto::UninitCodeIdAlreadyExist};
    return r;
  }
  const int32_t roleToPair =
      dsim.Role == proto::RoleControl ? proto::RoleControlled : proto::RoleControl;
  std::string otherKey = roleIdKey(roleToPair, dsim.OtherId);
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
  current->Ex = other ? other->Ex : std::move(ex);
  if (other) {
    current->PeerKey = otherKey;
    other->PeerKey = currentKey;
  }
  clientPairMap.emplace(std::move(currentKey), current);
  r.current = std::move(current);
  r.other = std::move(other);
  r.clientCount = static_cast<int32_t>(clientPairMap.size());
  return r;
}

void TQFileRelay::removeClient(const std::shared_ptr<TQPairInfo>& current) {
  if (!current) return;
  const std::string key = roleIdKey(current->Dsim.Role, current->Dsim.Id);
  std::scoped_lock lock(clientMutex);
  if (auto it = clientPairMap.find(key); it != clientPairMap.end() && it->second == current) {
    clientPairMap.erase(it);
  }
  if (!current->PeerKey.empty()) {
    auto it = clientPairMap.find(current->PeerKey);
    if (it != clientPairMap.end() && it->second->PeerKey == key) clientPairMap.erase(it);
  }
}

int TQFileRelay::cleanupWaitingPairs(TimePoint now) {
  if (PairTimeoutSec <= 0) return 0;
  const Duration limit = std::chrono::seconds(PairTimeoutSec);
  std::scoped_lock lock(clientMutex);
  // Only the entry goes: the waiting task keeps its record and waits until its own deadline.
  return static_cast<int>(std::erase_if(clientPairMap, [&](const auto& kv) {
    const TQPairInfo& p = *kv.second;
    return p.PeerKey.empty() && p.CreatedAt != TimePoint{} && now - p.CreatedAt > limit;
  }));
}

size_t TQFileRelay::clientCount() {
  std::scoped_lock lock(clientMutex);
  return clientPairMap.size();
}

void TQFileRelay::wakeWaiters() {
  std::scoped_lock lock(clientMutex);
  for (const auto& [key, rec] : clientPairMap) {
    if (rec->PeerKey.empty()) utils::RequestStop(rec);
  }
}

}  // namespace fileRelay::core
