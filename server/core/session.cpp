// A connection's story: first frame, dispatch, pairing, the wait for the peer, completion.

#include <exception>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "proto/control.hpp"
#include "proto/stream.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

namespace {

using RecordGuard = utils::RecordGuard<TQServer, TQPairInfo>;

}  // namespace

asio::awaitable<void> TQServer::process(platform::Conn conn) {
  // SharedConn carries the socket with its timeouts; the first frame must arrive within
  // sessionInitReadTimeout.
  auto c = std::make_shared<utils::SharedConn>(std::move(conn), timings.sessionInitReadTimeout,
                                               timings.sessionWriteTimeout);
  // Any exception from the handler, including the one thrown when a move to the peer's thread
  // fails, is logged here so the close below still runs.
  try {
    co_await handleConnection(c);
  } catch (const std::exception& e) {
    Log("process panic error: {}", e.what());
  }
  // Skipped when movedOn is set; otherwise the connection is closed on its own context whichever
  // path the handler took.
  if (!c->movedOn) utils::CloseOnOwnContext(c);
}

asio::awaitable<void> TQServer::handleConnection(std::shared_ptr<utils::SharedConn> c) {
  utils::TQConnTimeout& tqconn = c->tq;
  const std::string& addr = c->conn.RemoteAddr();
  // Every early return below sends nothing and leaves closing to process.
  auto payload = co_await proto::DecodeMessage(tqconn);
  if (!payload) {
    Log("Failed to read session init msg addr: {} error: {}", addr, payload.error());
    co_return;
  }
  auto kind = proto::GetMsgKind(*payload);
  if (!kind) {
    Log("Failed to parse message kind addr: {} error: {}", addr, kind.error());
    co_return;
  }
  // A quick-id apply takes the whole connection: after its single answer the connection is ended
  // with the session linger so the answer arrives.
  if (*kind == proto::MsgKindQuickIdApply) {
    co_await handleQuickIdApply(tqconn, std::move(*payload));
    co_await utils::EndConnection(tqconn, timings.sessionEndLinger);
    co_return;
  }
  // Any other kind but an init is dropped without an answer.
  if (*kind != proto::MsgKindInit) {
    Log("Invalid message kind {} addr: {}", *kind, addr);
    co_return;
  }
  auto sim = proto::ParseSessionInitMsg(*payload, SignKey);
  if (!sim) {
    Log("Failed to read session init msg addr: {} error: {}", addr, sim.error());
    co_return;
  }
  // This frame lives as long as the session: let the first frame's bytes go now.
  payload->clear();
  payload->shrink_to_fit();
  co_await handleSessionInit(c, std::move(*sim));
}

asio::awaitable<void> TQServer::refuse(utils::TQConnTimeout& tqconn, const std::string& id,
                                       int32_t code) {
  // A failed write is not reported: the connection ends either way.
  const proto::TQSessionUninitMsg msg{proto::MsgKindUninit, id, code};
  co_await proto::WriteSessionUninitMsg(tqconn, msg);
  co_await utils::EndConnection(tqconn, timings.sessionEndLinger);
}

asio::awaitable<void> TQServer::handleSessionInit(std::shared_ptr<utils::SharedConn> c,
                                                  proto::TQSessionInitMsg sim) {
  utils::TQConnTimeout& tqconn = c->tq;
  const auto ex = c->conn.Socket().get_executor();
  // Aliasing pointer: it shares ownership of the whole SharedConn but points at its tq member, so
  // the pairing record keeps the socket alive while exposing only the timeout wrapper.
  const std::shared_ptr<utils::TQConnTimeout> cnn(c, &c->tq);
  PairResult pr = pairClient(sim, cnn, ex);
  if (pr.error) {
    Log("{}[{}] pair failed mode={} quickMode={} otherId={} error: {}", sim.Role,
        sessionLogId(sim.Id, {&sim}), sessionLogMode({&sim}), sim.QuickMode,
        sessionLogId(sim.OtherId, {&sim}), *pr.error);
    // The refusal carries the id and code from pairClient's error, not the client's own id.
    co_await refuse(tqconn, pr.error->Id, pr.error->Code);
    co_return;
  }
  std::shared_ptr<TQPairInfo> current = pr.current;

  // Matched a waiting peer: this handler moves if needed, hands its record over and runs the
  // newcomer's side of the session.
  if (std::shared_ptr<TQPairInfo> other = pr.other) {
    Log("{}[{}] paired with {} clientCount: {} mode={} quickMode={}", sim.Role,
        sessionLogId(sim.Id, {&sim, &other->Sim}), sessionLogId(sim.OtherId, {&sim, &other->Sim}),
        pr.clientCount, sessionLogMode({&sim, &other->Sim}), sim.QuickMode);
    // Both connections of a session live on the waiter's thread: move there first, so that the
    // waiter finds this connection ready when the hand-over wakes it.
    const bool move = other->Ex != ex;
    if (move) {
      if (auto err = tqconn.Rebind(other->Ex)) {
        // The record is already filed under the peer's context, so its cleanup is posted there
        // before the throw leaves this handler.
        asio::post(other->Ex, [this, current] { RecordGuard(this, current).Finish(); });
        throw std::runtime_error(
            fmt::format("moving connection to its peer's thread: {}", err.message()));
      }
    }
    utils::HandOver(other, current);
    if (move) {
      // ContinueOn carries the session to the peer's context; this coroutine does not await it.
      utils::ContinueOn(other->Ex, c, runSession(current, other, c));
    } else {
      co_await runSession(current, other, c);
    }
    co_return;
  }

  // Only the waiting path takes a guard here; on a match runSession takes its own.
  RecordGuard guard(this, current);
  // Only a waiting control-role client asks for a UDP push to its peer, and only when the packet
  // server runs; the put can delay the wait by up to ctrlNtfTimeout.
  if (sim.Role == proto::RoleControl && PacketServerEnabled) co_await putControlRequest(sim);
  Log("{}[{}] is waiting for {} clientCount: {} mode={} quickMode={}", sim.Role,
      sessionLogId(sim.Id, {&sim}), sessionLogId(sim.OtherId, {&sim}), pr.clientCount,
      sessionLogMode({&sim}), sim.QuickMode);
  const WaitOutcome outcome = co_await waitForPeer(current, tqconn);
  switch (outcome.end) {
    case WaitEnd::kPaired: {
      // Release leaves the record to runSession's guard instead of finishing it; Ch is the peer
      // record set by the hand-over.
      guard.Release();
      auto other = current->Ch;
      co_await runSession(current, other, c);
      co_return;
    }
    case WaitEnd::kCode:
      // The guard is finished before the refusal is written, so the record's end does not wait for
      // the write or the linger.
      guard.Finish();
      co_await refuse(tqconn, sim.Id, outcome.code);
      co_return;
    case WaitEnd::kGiveUp:
      co_return;  // nothing is sent; the guard and process close the connection
  }
}

asio::awaitable<void> TQServer::putControlRequest(const proto::TQSessionInitMsg& sim) {
  TQControlRequest req{sim.Id, sim.OtherId};
  const std::string shown = fmt::format("&{}", platform::json::FormatRecord(req));
  // Neither Stop nor the peer's arrival cuts this short; a peer that arrives meanwhile is matched
  // and waits in the hand-over.
  if (!co_await ctrlReqCh.Put(std::move(req), timings.ctrlNtfTimeout)) {
    Log("Control request {} time out", shown);
  }
}

asio::awaitable<TQServer::WaitOutcome> TQServer::waitForPeer(
    const std::shared_ptr<TQPairInfo>& current, utils::TQConnTimeout& tqconn) {
  const proto::TQSessionInitMsg& sim = current->Sim;
  // The wait normally lasts PairTimeoutSec. A quick-mode controlled client under its own active
  // id, or a control client naming an active id, waits instead until that id lapses: 90 s left
  // gives a 90 s wait, and a timeout then reports an expired quick id.
  Duration waitTimeout = std::chrono::seconds(PairTimeoutSec);
  bool quickWait = false;
  const TimePoint start = clock();
  if (sim.Role == proto::RoleControlled && sim.QuickMode) {
    if (auto [expiry, found] = getQuickIdExpireAt(sim.Id); found) {
      waitTimeout = expiry - start;
      quickWait = true;
    }
  }
  if (sim.Role == proto::RoleControl) {
    if (auto [expiry, found] = getQuickIdExpireAt(sim.OtherId); found) {
      waitTimeout = expiry - start;
      quickWait = true;
    }
  }
  const TimePoint waitDeadline = start + waitTimeout;

  boost::system::error_code probeError;
  // The poll step and probe limit come from timings; the wait ends on hand-over, Stop, the
  // deadline, a probe error or a close.
  const utils::WaitEnd end = co_await utils::WaitForPeer(
      *current, tqconn, exitCh, waitDeadline, clock,
      {timings.pairWaitPollInterval, timings.pairProbeTimeout}, &probeError);
  switch (end) {
    case utils::WaitEnd::kPeer: {
      const auto& peer = current->Ch->Sim;
      Log("{}[{}] paired with {} mode={} quickMode={}", sim.Role,
          sessionLogId(sim.Id, {&sim, &peer}), sessionLogId(peer.Id, {&sim, &peer}),
          sessionLogMode({&sim, &peer}), sim.QuickMode);
      co_return WaitOutcome{WaitEnd::kPaired, 0};
    }
    // Stop ends a wait with the normal uninit code rather than a timeout code.
    case utils::WaitEnd::kStop:
      co_return WaitOutcome{WaitEnd::kCode, proto::UninitCodeNormal};
    case utils::WaitEnd::kTimeout:
      Log("{}[{}] wait time out mode={} quickMode={} otherId={}", sim.Role,
          sessionLogId(sim.Id, {&sim}), sessionLogMode({&sim}), sim.QuickMode,
          sessionLogId(sim.OtherId, {&sim}));
      co_return WaitOutcome{WaitEnd::kCode, quickWait ? proto::UninitCodeQuickIdExpired
                                                      : proto::UninitCodePairTimeout};
    // A probe error or a close ends in kGiveUp, which handleSessionInit turns into a close with
    // nothing sent.
    case utils::WaitEnd::kProbeError:
      Log("{}[{}] probe waiting connection failed error: {}", sim.Role, sim.Id, probeError);
      co_return WaitOutcome{WaitEnd::kGiveUp, 0};
    case utils::WaitEnd::kClosed:
      Log("{}[{}] disconnected while waiting for pair", sim.Role, sim.Id);
      co_return WaitOutcome{WaitEnd::kGiveUp, 0};
  }
  co_return WaitOutcome{WaitEnd::kGiveUp, 0};
}

asio::awaitable<void> TQServer::runSession(std::shared_ptr<TQPairInfo> current,
                                           std::shared_ptr<TQPairInfo> other,
                                           std::shared_ptr<utils::SharedConn> c) {
  // Each side of a pair runs this on the shared context under its own record guard.
  RecordGuard guard(this, current);
  utils::TQConnTimeout& tqconn = c->tq;
  const proto::TQSessionInitMsg& sim = current->Sim;
  // Whichever side reaches this first uses up the quick id.
  consumeQuickIdIfNeeded(&sim, &other->Sim);
  // The peer's message, completed for this client: the relays' addresses when both sides know
  // them, no hot keys for a client too old to read them.
  if (sim.Version >= 2 && other->Sim.Version >= 2) {
    other->Sim.FileRelayAddr = FileRelayAddr;
    other->Sim.FileRelayPort = FileRelayPort;
    other->Sim.VoiceRelayAddr = VoiceRelayAddr;
    other->Sim.VoiceRelayPort = VoiceRelayPort;
  }
  if (sim.Version <= 0) other->Sim.HotKeys.clear();
  const platform::Error err = co_await proto::WriteSessionInitMsg(tqconn, other->Sim);
  // Marked even when the write failed, because the peer's relay waits in WaitPeerInit on this
  // record before it copies a byte.
  utils::MarkInitDone(*current);
  if (err) {
    Log("Failed to write session init msg from {}[{}] to {}[{}] error: {}", other->Sim.Role,
        other->Sim.Id, sim.Role, sim.Id, err);
    co_return;
  }
  co_await relay(*current, *other, tqconn);
  // Finish runs before the linger, so the record's end does not wait for the connection to close.
  guard.Finish();
  co_await utils::EndConnection(tqconn, timings.sessionEndLinger);
}

}  // namespace server::core
