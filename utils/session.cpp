/*
 * Implements the session pieces that are not templates: the chunked copy of one direction between
 * two timed connections, the role-id key, moving a connection's remaining work to a task on
 * another context that closes the connection afterwards, and ending the peer's side of a relay.
 */
#include "utils/session.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log.hpp"
#include "utils/helpers.hpp"

namespace utils {

asio::awaitable<CopyResult> CopyStream(TQConnTimeout& src, TQConnTimeout& dst, int64_t limit) {
  std::array<char, 4096> buf;
  CopyResult r;
  for (;;) {
    size_t want = buf.size();
    if (limit > 0) {
      if (r.written >= limit) break;  // at the limit: the source is not read again
      // Example: with limit 10000 and 8192 already written, at most 1808 bytes are read.
      want = static_cast<size_t>(std::min<int64_t>(limit - r.written, static_cast<int64_t>(want)));
    }
    // The try-first calls finish most chunks without suspending.
    const std::span<char> space(buf.data(), want);
    IoResult in;
    if (auto now = src.TryRead(space)) {
      in = *now;
    } else {
      in = co_await src.Read(space);
    }
    if (in.n > 0) {
      // A partial immediate write is finished by an awaited write of the rest, and out then counts
      // both parts.
      IoResult out = dst.TryWrite({buf.data(), in.n});
      if (!out.ec && out.n < in.n) {
        const std::span<const char> rest(buf.data() + out.n, in.n - out.n);
        const IoResult more = co_await dst.Write(rest);
        out = IoResult{out.n + more.n, more.ec};
      }
      // Bytes that were actually written are counted even when the write failed.
      r.written += static_cast<int64_t>(out.n);
      if (out.ec) {
        r.error = out.ec;
        break;
      }
    }
    if (in.ec) {
      // Data that arrived together with an error is written first; end of stream counts as a clean
      // finish.
      if (in.ec != platform::Errc::kEof) r.error = in.ec;
      break;
    }
  }
  co_return r;
}

std::string roleIdKey(int32_t role, std::string_view id) {
  std::string key = std::to_string(role);
  key.push_back('-');
  key.append(id);
  return key;
}

namespace {

asio::awaitable<void> FinishMoved(std::shared_ptr<SharedConn> c, asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    platform::Log("process panic error: {}", e.what());
  }
  // The connection is closed whether the work finished or threw.
  CloseOnOwnContext(c);
}

}  // namespace

void ContinueOn(const asio::any_io_executor& ex, std::shared_ptr<SharedConn> c,
                asio::awaitable<void> work) {
  c->movedOn = true;
  auto task = FinishMoved(std::move(c), std::move(work));
  asio::co_spawn(ex, std::move(task), asio::detached);
}

boost::system::error_code EndPeer(TQConnTimeout& own, TQConnTimeout& peer) {
  auto ec = peer.Cnn().CloseWrite();
  peer.Interrupt();
  own.Interrupt();
  // Already closed, or reset by its client: nothing left to stop.
  if (IsClosedConnError(ec) || ec == asio::error::not_connected) return {};
  return ec;
}

}  // namespace utils
