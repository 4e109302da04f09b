// The relay of a paired session: each handler copies its own client's bytes into the peer's
// connection; the session ends when the first direction ends.

#include <array>

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

void TQServer::applySessionTransferTimeouts(utils::TQConnTimeout* src, utils::TQConnTimeout* dst) {
  const Duration idleTimeout = std::chrono::seconds(SilenceTimeoutSec);
  if (src != nullptr) src->SetRTimeout(idleTimeout);
  if (dst != nullptr) dst->SetWTimeout(idleTimeout);
}

asio::awaitable<void> TQServer::waitPeerInit(TQPairInfo& other) {
  if (other.initDone) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  other.initWaiter = &t;
  while (!other.initDone)
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  other.initWaiter = nullptr;
}

asio::awaitable<void> TQServer::relay(TQPairInfo& current, TQPairInfo& other,
                                      utils::TQConnTimeout& tqconn) {
  const proto::TQSessionInitMsg& me = current.Sim;
  const proto::TQSessionInitMsg& peer = other.Sim;
  Log("Start to copy data from {}[{}] to {}[{}]", me.Role, me.Id, peer.Role, peer.Id);
  std::array<char, relayBufferSize> buf;
  utils::TQConnTimeout& dst = *other.Cnn;
  applySessionTransferTimeouts(&tqconn, &dst);
  // The peer's client must get this client's session-init message before any relayed byte.
  co_await waitPeerInit(other);

  int64_t written = 0;
  boost::system::error_code end;
  for (;;) {
    const utils::IoResult r = co_await tqconn.Read(buf);
    if (r.n > 0) {
      const std::span<const char> chunk(buf.data(), r.n);
      const utils::IoResult w = co_await dst.Write(chunk);
      written += static_cast<int64_t>(w.n);
      if (w.ec) {
        end = w.ec;
        break;
      }
    }
    if (r.ec) {
      if (r.ec != platform::Errc::kEof) end = r.ec;
      break;
    }
  }

  const std::string shown = utils::NumBytesToReadableString(written);
  if (!end) {
    Log("Complete copying data from {}[{}] to {}[{}] written: {}", me.Role, me.Id, peer.Role,
        peer.Id, shown);
  } else if (utils::IsClosedConnError(end)) {
    Log("Stop copying data from {}[{}] to {}[{}] because connection closed written: {}", me.Role,
        me.Id, peer.Role, peer.Id, shown);
  } else {
    Log("Stop copying data from {}[{}] to {}[{}] written: {} error: {}", me.Role, me.Id, peer.Role,
        peer.Id, shown, end);
  }
  endPeer(current, other, tqconn);
}

void TQServer::endPeer(TQPairInfo& current, TQPairInfo& other, utils::TQConnTimeout& tqconn) {
  utils::TQConnTimeout& dst = *other.Cnn;
  // Not a close: closing a connection whose client is still sending would reset it and drop
  // what was just relayed to it. Its sending side stops after the queued bytes instead, and its
  // handler stops relaying at once and then throws away what its client still sends.
  auto ec = dst.Cnn().CloseWrite();
  dst.Interrupt();
  // This handler relays nothing more; a relay blocked writing into this connection ends now.
  tqconn.Interrupt();
  if (ec && !utils::IsClosedConnError(ec) && ec != asio::error::not_connected) {
    Log("Failed to close write side from {}[{}] to {}[{}] error: {}", current.Sim.Role,
        current.Sim.Id, other.Sim.Role, other.Sim.Id, ec);
  }
}

}  // namespace server::core
