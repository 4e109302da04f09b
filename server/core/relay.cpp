// The relay of a paired session: each handler copies its own client's bytes into the peer's
// connection; the session ends when the first direction ends.

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

void TQServer::applySessionTransferTimeouts(utils::TQConnTimeout* src, utils::TQConnTimeout* dst) {
  const Duration idleTimeout = std::chrono::seconds(SilenceTimeoutSec);
  if (src != nullptr) src->SetRTimeout(idleTimeout);
  if (dst != nullptr) dst->SetWTimeout(idleTimeout);
}

asio::awaitable<void> TQServer::relay(TQPairInfo& current, TQPairInfo& other,
                                      utils::TQConnTimeout& tqconn) {
  const proto::TQSessionInitMsg& me = current.Sim;
  const proto::TQSessionInitMsg& peer = other.Sim;
  Log("Start to copy data from {}[{}] to {}[{}]", me.Role, me.Id, peer.Role, peer.Id);
  utils::TQConnTimeout& dst = *other.Cnn;
  applySessionTransferTimeouts(&tqconn, &dst);
  // The peer's client must get this client's session-init message before any relayed byte.
  co_await utils::WaitPeerInit(other);
  const utils::CopyResult r = co_await utils::CopyStream(tqconn, dst, 0);

  const std::string written = utils::NumBytesToReadableString(r.written);
  if (!r.error) {
    Log("Complete copying data from {}[{}] to {}[{}] written: {}", me.Role, me.Id, peer.Role,
        peer.Id, written);
  } else if (utils::IsClosedConnError(r.error)) {
    Log("Stop copying data from {}[{}] to {}[{}] because connection closed written: {}", me.Role,
        me.Id, peer.Role, peer.Id, written);
  } else {
    Log("Stop copying data from {}[{}] to {}[{}] written: {} error: {}", me.Role, me.Id, peer.Role,
        peer.Id, written, r.error);
  }
  if (const auto ec = utils::EndPeer(tqconn, dst)) {
    Log("Failed to close write side from {}[{}] to {}[{}] error: {}", me.Role, me.Id, peer.Role,
        peer.Id, ec);
  }
}

}  // namespace server::core
