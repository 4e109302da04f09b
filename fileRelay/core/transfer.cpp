// The bounded transfer of one direction: an idle timeout on every read and write, an absolute
// deadline, and a size limit that never reads a byte past it.

#include "fileRelay/core/file_relay.hpp"
#include "platform/log.hpp"

namespace fileRelay::core {

using platform::Log;

asio::awaitable<void> TQFileRelay::transfer(TQPairInfo& current, TQPairInfo& other,
                                            utils::TQConnTimeout& tqconn) {
  const proto::TQDataSessionInitMsg& me = current.Dsim;
  const proto::TQDataSessionInitMsg& peer = other.Dsim;
  Log("Start to copy data from {}[{}] to {}[{}]", me.Role, me.Id, peer.Role, peer.Id);
  TimePoint transferDeadline{};
  if (TransferMaxDuration > Duration::zero()) {
    transferDeadline = platform::Clock::now() + TransferMaxDuration;
  }
  utils::TQConnTimeout& dst = *other.Cnn;
  tqconn.SetRTimeout(TransferIdleTimeout);
  tqconn.SetRDeadline(transferDeadline);
  dst.SetWTimeout(TransferIdleTimeout);
  dst.SetWDeadline(transferDeadline);
  const int64_t limitBytes = FileSizeLimit > 0 ? int64_t{FileSizeLimit} * bytesPerMB : 0;

  // The peer's client must get this client's init message before any transferred byte.
  co_await utils::WaitPeerInit(other);
  const utils::CopyResult r = co_await utils::CopyStream(tqconn, dst, limitBytes);

  const std::string written = utils::NumBytesToReadableString(r.written);
  if (r.error && utils::IsClosedConnError(r.error)) {
    Log("Stop copying data from {}[{}] to {}[{}] because connection closed written: {}", me.Role,
        me.Id, peer.Role, peer.Id, written);
  } else if (r.error) {
    Log("Stop copying data from {}[{}] to {}[{}] written: {} error: {}", me.Role, me.Id, peer.Role,
        peer.Id, written, r.error);
  } else if (limitBytes > 0 && r.written >= limitBytes) {
    Log("Stop copying data from {}[{}] to {}[{}] at configured file size limit: {}MB written: {}",
        me.Role, me.Id, peer.Role, peer.Id, FileSizeLimit, written);
  } else {
    Log("Complete copying data from {}[{}] to {}[{}] written: {}", me.Role, me.Id, peer.Role,
        peer.Id, written);
  }
  if (const auto ec = utils::EndPeer(tqconn, dst)) {
    Log("Failed to close write side from {}[{}] to {}[{}] error: {}", me.Role, me.Id, peer.Role,
        peer.Id, ec);
  }
}

}  // namespace fileRelay::core
