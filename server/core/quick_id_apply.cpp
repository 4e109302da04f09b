// A quick-ID apply request: the connection's only frame, answered with exactly one frame.

#include "platform/log.hpp"
#include "proto/stream.hpp"
#include "server/core/server.hpp"

namespace server::core {

using platform::Log;

asio::awaitable<void> TQServer::handleQuickIdApply(utils::TQConnTimeout& tqconn,
                                                   std::string payload) {
  const std::string& addr = tqconn.Cnn().RemoteAddr();
  // Refused before the payload is parsed. Each refusal below carries its own error code, and the
  // caller ends the connection after this returns on every path.
  if (!QuickIdEnabled) {
    const proto::TQErrorResp resp{0, 1, "quick id disabled"};
    co_await proto::WriteErrorResp(tqconn, resp);
    co_return;
  }
  // The frame is parsed and checked with SignKey; a frame that fails gets an answer, not silence.
  auto req = proto::ParseQuickIdApplyMsg(payload, SignKey);
  if (!req) {
    Log("Quick id apply parse failed addr: {} error: {}", addr, req.error());
    const proto::TQErrorResp resp{0, 2, "invalid request"};
    co_await proto::WriteErrorResp(tqconn, resp);
    co_return;
  }
  // The code is stored before the answer is written, so if that write fails it stays reserved
  // until its TTL lapses.
  auto issued = issueQuickId();
  if (!issued) {
    Log("Quick id apply failed addr: {} error: {}", addr, issued.error());
    const proto::TQErrorResp resp{0, 4, "server busy"};
    co_await proto::WriteErrorResp(tqconn, resp);
    co_return;
  }
  // Whole seconds of the TTL, e.g. 120 for the default.
  const auto ttlSec =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(QuickIdTTL).count());
  proto::TQQuickIdApplyResp resp{proto::MsgKindQuickIdApplyResp, issued->Code, ttlSec,
                                 issued->ExpireAtUnix, ""};
  if (auto err = co_await proto::WriteQuickIdApplyResp(tqconn, resp, SignKey)) {
    Log("Quick id apply response failed addr: {} error: {}", addr, err);
    co_return;
  }
  if (VerboseMode) {
    // A throwaway init message in quick mode, built only so sessionLogId prefixes the code.
    proto::TQSessionInitMsg quick;
    quick.QuickMode = true;
    Log("Quick id issued {} ttl={}s", sessionLogId(issued->Code, {&quick}), ttlSec);
  }
}

}  // namespace server::core
