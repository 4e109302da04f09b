#include "utils/conn_timeout.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"

namespace utils {

using platform::Errc;

TimePoint resolveConnDeadline(TimePoint now, Duration timeout, TimePoint cap) {
  if (timeout <= Duration::zero()) return cap;
  const TimePoint next = now + timeout;
  if (cap != TimePoint{} && cap < next) return cap;
  return next;
}

namespace {

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Socket errors as the wrapper reports them: a local close is the closed condition.
boost::system::error_code Translate(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Errc::kEof;
  if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) {
    return Errc::kClosed;
  }
  return ec;
}

}  // namespace

// One timer per connection that enforces the deadlines of the read and the write waiting on it.
// An operation that must wait only records its deadline; the timer is re-armed only when it
// would fire too late, and on firing cancels each late operation through its own cancellation
// slot. Operations that complete without waiting never touch it.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  struct Op {
    TimePoint deadline;
    bool waiting = false;
    bool timedOut = false;
    bool interrupted = false;
    asio::cancellation_signal signal;
  };

  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}

  asio::any_io_executor Executor() { return timer_.get_executor(); }

  Op read;
  Op write;

  // Records that `op` waits until `deadline` (zero: no deadline); false when it has already
  // passed.
  bool Begin(Op& op, TimePoint deadline) {
    if (deadline != TimePoint{} && deadline <= platform::Clock::now()) return false;
    op.deadline = deadline;
    op.waiting = true;
    op.timedOut = false;
    op.interrupted = false;
    if (deadline != TimePoint{}) Arm(deadline);
    return true;
  }

  // Ends the waits in progress as if the connection had been closed.
  void Interrupt() {
    for (Op* op : {&read, &write}) {
      if (!op->waiting) continue;
      op->interrupted = true;
      op->signal.emit(asio::cancellation_type::terminal);
    }
  }

  // The outcome of a wait that `Begin` started: a timeout, a local close or the wait's error.
  static boost::system::error_code End(Op& op, const platform::tcp::socket& socket,
                                       const boost::system::error_code& ec) {
    op.waiting = false;
    if (op.timedOut) return Errc::kTimeout;
    if (op.interrupted || !socket.is_open()) return Errc::kClosed;
    return Translate(ec);
  }

 private:
  void Arm(TimePoint at) {
    if (armed_ && armedAt_ <= at) return;  // fires early enough and re-arms itself then
    armed_ = true;
    armedAt_ = at;
    timer_.expires_at(at);  // cancels the wait for a later expiry; its handler sees a stale id
    timer_.async_wait([self = weak_from_this(), id = ++armId_](boost::system::error_code) {
      if (auto w = self.lock(); w && w->armId_ == id) w->Fire();
    });
  }

  void Fire() {
    armed_ = false;
    const TimePoint now = platform::Clock::now();
    TimePoint next{};
    for (Op* op : {&read, &write}) {
      if (!op->waiting || op->deadline == TimePoint{}) continue;
      if (op->deadline <= now) {
        op->timedOut = true;
        op->signal.emit(asio::cancellation_type::terminal);
      } else if (next == TimePoint{} || op->deadline < next) {
        next = op->deadline;
      }
    }
    if (next != TimePoint{}) Arm(next);
  }

  asio::steady_timer timer_;
  bool armed_ = false;
  TimePoint armedAt_{};
  uint64_t armId_ = 0;
};

TQConnTimeout::TQConnTimeout(platform::Conn& cnn, Duration rTimeout, Duration wTimeout,
                             TimePoint rDeadline, TimePoint wDeadline)
    : cnn_(&cnn),
      rTimeout_(rTimeout.count()),
      wTimeout_(wTimeout.count()),
      rDeadline_(rDeadline),
      wDeadline_(wDeadline),
      watchdog_(std::make_shared<Watchdog>(cnn.Socket().get_executor())) {}

TQConnTimeout::~TQConnTimeout() {
  // The timer belongs to the connection's context; it goes there, whichever thread lets go last.
  auto ex = watchdog_->Executor();
  asio::post(ex, [w = std::move(watchdog_)] {});
}

std::optional<IoResult> TQConnTimeout::TryRead(std::span<char> buf) {
  if (interrupted_) return IoResult{0, Errc::kClosed};
  if (pendingPos_ < pending_.size()) {
    const size_t n = std::min(pending_.size() - pendingPos_, buf.size());
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
    }
    return IoResult{n, {}};
  }
  boost::system::error_code ec;
  const size_t n = cnn_->Socket().read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (!ec) return IoResult{n, {}};
  if (!WouldBlock(ec)) return IoResult{0, Translate(ec)};
  return std::nullopt;
}

IoResult TQConnTimeout::TryWrite(std::span<const char> buf) {
  if (interrupted_) return IoResult{0, Errc::kClosed};
  boost::system::error_code ec;
  const size_t n = cnn_->Socket().write_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec && !WouldBlock(ec)) return IoResult{0, Translate(ec)};
  return IoResult{n, {}};
}

asio::awaitable<IoResult> TQConnTimeout::Read(std::span<char> buf) {
  if (auto now = TryRead(buf)) co_return *now;
  auto& socket = cnn_->Socket();
  TimePoint deadline{};
  bool haveDeadline = false;
  for (;;) {
    boost::system::error_code ec;
    const size_t n = socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return IoResult{n, {}};
    if (!WouldBlock(ec)) co_return IoResult{0, Translate(ec)};
    if (!haveDeadline) {
      deadline = resolveConnDeadline(platform::Clock::now(), RTimeout(), rDeadline_);
      haveDeadline = true;
    }
    // The wait is written out here rather than in a helper coroutine: one frame less per wait.
    // The watchdog is not replaced while an operation is pending (Rebind needs none).
    Watchdog::Op& op = watchdog_->read;
    if (!watchdog_->Begin(op, deadline)) co_return IoResult{0, Errc::kTimeout};
    auto [wec] = co_await socket.async_wait(
        platform::tcp::socket::wait_read,
        asio::bind_cancellation_slot(op.signal.slot(), asio::as_tuple(asio::use_awaitable)));
    if (const auto err = Watchdog::End(op, socket, wec)) co_return IoResult{0, err};
  }
}

asio::awaitable<IoResult> TQConnTimeout::Write(std::span<const char> buf) {
  if (interrupted_) co_return IoResult{0, Errc::kClosed};
  auto& socket = cnn_->Socket();
  size_t done = 0;
  TimePoint deadline{};
  bool haveDeadline = false;
  while (done < buf.size()) {
    boost::system::error_code ec;
    done += socket.write_some(asio::buffer(buf.data() + done, buf.size() - done), ec);
    if (!ec) continue;
    if (!WouldBlock(ec)) co_return IoResult{done, Translate(ec)};
    if (!haveDeadline) {
      deadline = resolveConnDeadline(platform::Clock::now(), WTimeout(), wDeadline_);
      haveDeadline = true;
    }
    Watchdog::Op& op = watchdog_->write;
    if (!watchdog_->Begin(op, deadline)) co_return IoResult{done, Errc::kTimeout};
    auto [wec] = co_await socket.async_wait(
        platform::tcp::socket::wait_write,
        asio::bind_cancellation_slot(op.signal.slot(), asio::as_tuple(asio::use_awaitable)));
    if (const auto err = Watchdog::End(op, socket, wec)) co_return IoResult{done, err};
  }
  co_return IoResult{done, {}};
}

std::pair<bool, boost::system::error_code> TQConnTimeout::ProbeClosed(Duration) {
  auto& socket = cnn_->Socket();
  if (!socket.is_open()) return {true, {}};
  char byte = 0;
  boost::system::error_code ec;
  const size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
  if (n == 1) {
    pending_.push_back(byte);
    return {false, {}};
  }
  if (!ec || WouldBlock(ec)) return {false, {}};  // silent but connected
  // End of stream, a local close, a reset or any other socket failure: the peer is gone.
  return {true, {}};
}

void TQConnTimeout::Interrupt() {
  interrupted_ = true;
  watchdog_->Interrupt();
}

asio::awaitable<void> TQConnTimeout::Discard(TimePoint until) {
  pending_.clear();
  pendingPos_ = 0;
  auto& socket = cnn_->Socket();
  char scratch[4096];
  for (;;) {
    boost::system::error_code ec;
    socket.read_some(asio::buffer(scratch), ec);
    if (!ec) {
      if (platform::Clock::now() >= until) co_return;  // a peer that never stops sending
      continue;
    }
    if (!WouldBlock(ec)) co_return;  // end of stream, reset or closed
    Watchdog::Op& op = watchdog_->read;
    if (!watchdog_->Begin(op, until)) co_return;
    auto [wec] = co_await socket.async_wait(
        platform::tcp::socket::wait_read,
        asio::bind_cancellation_slot(op.signal.slot(), asio::as_tuple(asio::use_awaitable)));
    // An interruption does not end the discarding; only the bound, the stream or a close does.
    const auto err = Watchdog::End(op, socket, wec);
    if (err && !(op.interrupted && socket.is_open())) co_return;
  }
}

void CloseOnOwnContext(const std::shared_ptr<SharedConn>& c) {
  if (!c->conn.IsOpen()) {
    c->conn.Close();
    return;
  }
  auto ex = c->conn.Socket().get_executor();
  asio::post(ex, [c] { c->conn.Close(); });
}

asio::awaitable<void> EndConnection(TQConnTimeout& conn, Duration bound) {
  platform::Conn& c = conn.Cnn();
  if (c.IsOpen()) {
    c.CloseWrite();
    co_await conn.Discard(platform::Clock::now() + bound);
  }
  c.Close();
}

boost::system::error_code TQConnTimeout::Rebind(const asio::any_io_executor& ex) {
  const auto ec = cnn_->Rebind(ex);
  if (ec) return ec;
  watchdog_ = std::make_shared<Watchdog>(cnn_->Socket().get_executor());
  return {};
}

asio::awaitable<boost::system::error_code> ReadFull(TQConnTimeout& conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const IoResult r = co_await conn.Read(buf.subspan(got));
    got += r.n;
    if (r.ec) {
      if (r.ec == platform::Errc::kEof && got > 0) co_return platform::Errc::kUnexpectedEof;
      co_return r.ec;
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace utils
