// A data connection's story: init message, pairing, the wait for the peer, completion.

#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fileRelay/core/file_relay.hpp"
#include "platform/log.hpp"
#include "proto/control.hpp"
#include "proto/stream.hpp"

namespace fileRelay::core {

using platform::Log;

namespace {

using RecordGuard = utils::RecordGuard<TQFileRelay, TQPairInfo>;

}  // namespace

// The connection starts with the init-message timeouts. Any exception thrown below is logged here
// instead of escaping the task. The connection is closed on its own context unless movedOn was
// set.
asio::awaitable<void> TQFileRelay::process(platform::Conn conn) {
  auto c = std::make_shared<utils::SharedConn>(std::move(conn), timings.initMsgReadTimeout,
                                               timings.initMsgWriteTimeout);
  try {
    co_await handleConnection(c);
  } catch (const std::exception& e) {
    Log("process panic error: {}", e.what());
  }
  if (!c->movedOn) utils::CloseOnOwnContext(c);
}

// The client is told the id and code of the refusal before its connection is ended with the usual
// linger.
asio::awaitable<void> TQFileRelay::refuse(utils::TQConnTimeout& tqconn, const std::string& id,
                                          int32_t code) {
  // A failed write is not reported: the connection ends either way.
  const proto::TQDataSessionUninitMsg msg{id, code};
  co_await proto::WriteDataSessionUninitMsg(tqconn, msg);
  co_await utils::EndConnection(tqconn, timings.sessionEndLinger);
}

asio::awaitable<void> TQFileRelay::handleConnection(std::shared_ptr<utils::SharedConn> c) {
  utils::TQConnTimeout& tqconn = c->tq;
  // The message is checked against SignKey; on failure the function returns, and process closes
  // the connection.
  auto dsim = co_await proto::ReadDataSessionInitMsg(tqconn, SignKey);
  if (!dsim) {
    Log("Failed to read data transfer init msg addr: {} error: {}", c->conn.RemoteAddr(),
        dsim.error());
    co_return;
  }
  const auto ex = c->conn.Socket().get_executor();
  // This shared_ptr shares ownership with c but points at c->tq, so a pairing record that holds it
  // keeps the whole SharedConn alive.
  const std::shared_ptr<utils::TQConnTimeout> cnn(c, &c->tq);
  PairResult pr = pairClient(*dsim, cnn, ex);
  if (pr.error) {
    Log("{}[{}] pair failed error: {}", dsim->Role, dsim->Id, *pr.error);
    // The refusal names the id from the pairing error, which may be the peer's id rather than this
    // client's own.
    co_await refuse(tqconn, pr.error->Id, pr.error->Code);
    co_return;
  }
  std::shared_ptr<TQPairInfo> current = pr.current;
  std::shared_ptr<TQPairInfo> other = pr.other;
  // No peer was waiting, so this connection becomes the waiter.
  if (!other) {
    co_await waitAndRun(current, c, pr.clientCount);
    co_return;
  }
  Log("{}[{}] paired with {} clientCount: {}", dsim->Role, dsim->Id, dsim->OtherId, pr.clientCount);
  // Both connections of a session live on the waiter's thread: move there first, so that the
  // waiter finds this connection ready when the hand-over wakes it.
  if (other->Ex == ex) {
    utils::HandOver(other, current);
    co_await runSession(current, other, c);
    co_return;
  }
  // The record is already filed when the rebind fails. It is finished through a RecordGuard on the
  // peer's context, and the exception is then left for process to log.
  if (auto err = tqconn.Rebind(other->Ex)) {
    asio::post(other->Ex, [this, current] { RecordGuard(this, current).Finish(); });
    throw std::runtime_error(
        fmt::format("moving connection to its peer's thread: {}", err.message()));
  }
  utils::HandOver(other, current);
  utils::ContinueOn(other->Ex, c, runSession(current, other, c));
}

// The guard covers the record for the whole wait. The deadline is the injected clock's now plus
// PairTimeoutSec, e.g. 30 s after the wait began.
asio::awaitable<void> TQFileRelay::waitAndRun(std::shared_ptr<TQPairInfo> current,
                                              std::shared_ptr<utils::SharedConn> c,
                                              int32_t clientCount) {
  RecordGuard guard(this, current);
  utils::TQConnTimeout& tqconn = c->tq;
  const proto::TQDataSessionInitMsg& dsim = current->Dsim;
  Log("{}[{}] is waiting for {} clientCount: {}", dsim.Role, dsim.Id, dsim.OtherId, clientCount);
  const TimePoint deadline = clock() + std::chrono::seconds(PairTimeoutSec);
  boost::system::error_code probeError;
  const utils::WaitEnd end = co_await utils::WaitForPeer(
      *current, tqconn, exitCh, deadline, clock,
      {timings.pairWaitPollInterval, timings.pairProbeTimeout}, &probeError);
  switch (end) {
    case utils::WaitEnd::kPeer: {
      Log("{}[{}] paired with {}", dsim.Role, dsim.Id, current->Ch->Dsim.Id);
      // The guard is released because runSession builds its own guard over the same record.
      guard.Release();
      auto other = current->Ch;
      co_await runSession(current, other, c);
      co_return;
    }
    case utils::WaitEnd::kStop:
      guard.Finish();
      co_await refuse(tqconn, dsim.Id, proto::UninitCodeNormal);
      co_return;
    case utils::WaitEnd::kTimeout:
      Log("{}[{}] wait time out", dsim.Role, dsim.Id);
      guard.Finish();
      co_await refuse(tqconn, dsim.Id, proto::UninitCodePairTimeout);
      co_return;
    // For a failed probe or a closed connection no refusal is written, and the guard is left to
    // its destructor.
    case utils::WaitEnd::kProbeError:
      Log("{}[{}] probe waiting connection failed error: {}", dsim.Role, dsim.Id, probeError);
      co_return;
    case utils::WaitEnd::kClosed:
      Log("{}[{}] disconnected while waiting for pair", dsim.Role, dsim.Id);
      co_return;
  }
}

// Each side writes its peer's init message to its own client and then copies its own client's
// bytes toward the peer.
asio::awaitable<void> TQFileRelay::runSession(std::shared_ptr<TQPairInfo> current,
                                              std::shared_ptr<TQPairInfo> other,
                                              std::shared_ptr<utils::SharedConn> c) {
  RecordGuard guard(this, current);
  utils::TQConnTimeout& tqconn = c->tq;
  const proto::TQDataSessionInitMsg& dsim = current->Dsim;
  // The peer's message goes out with the relay's limit, whatever the peer put there.
  other->Dsim.FileSizeLimit = FileSizeLimit;
  const platform::Error err = co_await proto::WriteDataSessionInitMsg(tqconn, other->Dsim);
  // This is marked whether or not the write succeeded, so the peer's transfer, which waits on this
  // record in WaitPeerInit, goes on either way.
  utils::MarkInitDone(*current);
  if (err) {
    Log("Failed to write data transfer init msg from {}[{}] to {}[{}] error: {}", other->Dsim.Role,
        other->Dsim.Id, dsim.Role, dsim.Id, err);
    co_return;
  }
  co_await transfer(*current, *other, tqconn);
  guard.Finish();
  // Runs after the guard is finished, so the record is already done while the connection lingers.
  co_await utils::EndConnection(tqconn, timings.sessionEndLinger);
}

}  // namespace fileRelay::core
