#include <exception>

#include "platform/log.hpp"
#include "proto/control.hpp"
#include "proto/stream.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

asio::awaitable<void> TQServer::process(platform::Conn conn) {
  try {
    co_await handleConnection(conn);
  } catch (const std::exception& e) {
    Log("process panic error: {}", e.what());
  }
  conn.Close();
}

asio::awaitable<void> TQServer::handleConnection(platform::Conn& conn) {
  utils::TQConnTimeout tqconn(conn, timings.sessionInitReadTimeout, timings.sessionWriteTimeout);
  auto payload = co_await proto::DecodeMessage(tqconn);
  if (!payload) {
    Log("Failed to read session init msg addr: {} error: {}", conn.RemoteAddr(), payload.error());
    co_return;
  }
  auto kind = proto::GetMsgKind(*payload);
  if (!kind) {
    Log("Failed to parse message kind addr: {} error: {}", conn.RemoteAddr(), kind.error());
    co_return;
  }
  if (*kind == proto::MsgKindQuickIdApply) co_return;
  if (*kind != proto::MsgKindInit) {
    Log("Invalid message kind {} addr: {}", *kind, conn.RemoteAddr());
    co_return;
  }
  auto sim = proto::ParseSessionInitMsg(*payload, SignKey);
  if (!sim) {
    Log("Failed to read session init msg addr: {} error: {}", conn.RemoteAddr(), sim.error());
    co_return;
  }
}

}  // namespace server::core
