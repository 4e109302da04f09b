// The push sender: tells a client by UDP that a controlling client is waiting for it.

#include <ctime>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

namespace {

// The local wall-clock time of a monotonic reading: "2026-06-09 04:01:29".
std::string FormatLastUpdate(TimePoint t, TimePoint now) {
  // The reading's age on the monotonic clock is subtracted from the wall clock's current time to
  // give the wall-clock moment.
  const auto wall = platform::WallClock::now() -
                    std::chrono::duration_cast<platform::WallClock::duration>(now - t);
  const std::time_t tt = platform::WallClock::to_time_t(wall);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

asio::awaitable<void> TQServer::pushSender() {
  Log("Server is ready to send notification packets");
  for (;;) {
    // Take returns nothing once exitCh closes, which ends the task. Requests are sent one at a
    // time, in the order they are taken.
    auto req = co_await ctrlReqCh.Take(exitCh);
    if (!req) break;
    co_await sendPush(*req);
  }
}

asio::awaitable<void> TQServer::sendPush(const TQControlRequest& req) {
  // The push goes to the last recorded UDP address of the client being asked for (OtherId) and
  // carries the requesting client's Id, signed with SignKey. If no unexpired address is recorded,
  // nothing is sent.
  auto addr = getClientAddr(req.OtherId);
  if (!addr) {
    if (VerboseMode) Log("Address to {} not found, packet can't be sent", req.OtherId);
    co_return;
  }
  auto packet = proto::NewPacket(proto::PacketControl, req.Id, SignKey);
  if (!packet) co_return;
  const std::string bytes = platform::json::Encode(*packet);
  auto [err, n] = co_await packetConn->async_send_to(asio::buffer(bytes), addr->Addr,
                                                     asio::as_tuple(asio::use_awaitable));
  if (err) {
    boost::system::error_code shown = err;
    if (err == asio::error::operation_aborted || err == asio::error::bad_descriptor) {
      shown = platform::Errc::kClosed;
    }
    Log("Failed to send push packet to {} error: {}", req.OtherId, shown);
    co_return;
  }
  Log("Control request {} is sent to {} lastUpdate: {}", platform::json::FormatRecord(*packet),
      req.OtherId, FormatLastUpdate(addr->Time, clock()));
}

}  // namespace server::core
