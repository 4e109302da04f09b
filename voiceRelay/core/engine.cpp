// The engine's life: start, the read loop that handles every datagram, stop.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "voiceRelay/core/voice_relay.hpp"

namespace voiceRelay::core {

using platform::Log;

namespace {
// The read loop has a context to itself, so a send that waits for room holds up nobody else; the
// cleanup task has the other.
constexpr size_t engineThreads = 2;
}  // namespace

TQVoiceRelay::TQVoiceRelay(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                           int32_t audioBitrate)
    : Port(port),
      ConnNumLimit(connNumLimit),
      PairTimeoutSec(pairTimeoutSec),
      AudioBitrate(audioBitrate),
      pool_(std::make_unique<platform::IoPool>(engineThreads)) {}

TQVoiceRelay::~TQVoiceRelay() {
  Stop();
  // Nothing uses the socket after Stop; it goes while its context still exists.
  conn.reset();
  // Ends the threads and destroys whatever is still queued while the tables are still here.
  pool_.reset();
}

std::unique_ptr<TQVoiceRelay> NewServer(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                                        int32_t audioBitrate) {
  return std::make_unique<TQVoiceRelay>(port, connNumLimit, pairTimeoutSec, audioBitrate);
}

platform::Error TQVoiceRelay::Start() {
  if (!isStopped.load()) return {};
  // Stop closed exitCh for good: a stopped engine is not started again.
  if (exitCh.Closed()) return platform::Error(platform::Errc::kClosed, "audio server stopped");
  auto& readCtx = pool_->At(0);
  auto sock = platform::BindUdp(readCtx.get_executor(), static_cast<uint16_t>(Port));
  if (!sock) return sock.error();
  boost::system::error_code ec;
  // Best effort: the kernel caps the size, and a smaller queue still works.
  sock->set_option(asio::socket_base::receive_buffer_size(socketReceiveBufferBytes), ec);
  listenPort_ = sock->local_endpoint(ec).port();
  conn.emplace(std::move(*sock));
  isStopped.store(false);

  spawnEngineTask(readCtx, readLoop());
  spawnEngineTask(pool_->At(1), cleanupLoop());
  return {};
}

void TQVoiceRelay::Stop() {
  if (isStopped.exchange(true)) return;
  exitCh.Close();
  // The socket is closed on its own context, which wakes the read loop's wait. The close counts
  // as a task of its own so that nothing touches the socket once Stop returns.
  exitWg.Add();
  asio::post(pool_->At(0), [this] {
    boost::system::error_code ignored;
    conn->close(ignored);
    exitWg.Done();
  });
  exitWg.Wait();
  Log("Audio server stopped");
}

void TQVoiceRelay::spawnEngineTask(asio::io_context& ctx, asio::awaitable<void> task) {
  exitWg.Add();
  asio::co_spawn(ctx, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log("Engine task failed error: {}", ex.what());
      }
    }
    exitWg.Done();
  });
}

namespace {

// Up to readBatch datagrams taken off the socket with one system call, each in its own
// readBufferSize buffer, all allocated once.
class ReceiveBatch {
 public:
  ReceiveBatch() : bufs_(readBatch * readBufferSize) {}

  // Fills the batch without waiting. Returns the number of datagrams, or -1 with errno set.
  int Receive(int fd) {
    for (size_t i = 0; i < readBatch; ++i) {
      iov_[i] = {bufs_.data() + i * readBufferSize, readBufferSize};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = from_[i].data();
      msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs_.data(), readBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i)
      from_[i].resize(msgs_[i].msg_hdr.msg_namelen);
    return n;
  }

  const udp::endpoint& From(int i) const { return from_[i]; }
  // The datagram, cut to readBufferSize when it was longer.
  std::string_view Datagram(int i) const {
    return {bufs_.data() + static_cast<size_t>(i) * readBufferSize, msgs_[i].msg_len};
  }

 private:
  std::vector<char> bufs_;
  std::array<iovec, readBatch> iov_;
  std::array<mmsghdr, readBatch> msgs_;
  std::array<udp::endpoint, readBatch> from_;
};

}  // namespace

asio::awaitable<void> TQVoiceRelay::readLoop() {
  udp::socket& sock = *conn;
  boost::system::error_code ec;
  Log("Audio server is listening to {}", platform::EndpointString(sock.local_endpoint(ec)));
  auto batch = std::make_unique<ReceiveBatch>();
  // Take what is queued without waiting, and wait for readiness only once the queue is empty: a
  // busy relay then spends one receive per batch and one send per datagram, with no trip through
  // the scheduler. A batch that is not full has emptied the queue.
  bool drained = false;
  while (!isStopped.load(std::memory_order_relaxed)) {
    if (drained) {
      auto [waitErr] =
          co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitErr && !isStopped.load()) Log("Audio server read error {}", waitErr);
      drained = false;
      continue;
    }
    const int n = batch->Receive(sock.native_handle());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        drained = true;
        continue;
      }
      if (isStopped.load()) break;
      Log("Audio server read error {}",
          boost::system::error_code(err, boost::system::system_category()));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const std::string_view datagram = batch->Datagram(i);
      if (datagram.empty()) continue;  // an empty datagram carries nothing
      handleDatagram(batch->From(i), datagram);
    }
    drained = n < static_cast<int>(readBatch);
  }
}

void TQVoiceRelay::handleDatagram(const udp::endpoint& from, std::string_view datagram) {
  // The datagram is handled completely before its buffer is reused, so it is used in place.
  try {
    if (isControlPacket(datagram)) {
      handleControl(from, datagram);
    } else {
      handleAudio(from, datagram);
    }
  } catch (const std::exception& e) {
    Log("process panic error: {}", e.what());
  }
}

boost::system::error_code TQVoiceRelay::sendTo(const udp::endpoint& to, std::string_view datagram) {
  boost::system::error_code ec;
  // The socket is not in non-blocking mode for its user, so a full send queue makes this wait for
  // room rather than drop the datagram.
  conn->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return ec;
}

}  // namespace voiceRelay::core
