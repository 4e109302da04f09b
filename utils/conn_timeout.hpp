#pragma once

// TQConnTimeout: a TCP connection with a read idle timeout and a write timeout, each counted from
// the start of every read or write and capped by an optional absolute deadline, and a probe that
// tells whether a waiting connection was closed without losing a byte.
//
// Thread rule: a wrapper is used only on its connection's context thread. One task may read while
// another writes (a relay reads one side and writes the other); two readers at once are not
// supported. Being on one thread, `pending` needs no lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/net.hpp"
#include "platform/time.hpp"

namespace utils {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using TimePoint = platform::Clock::time_point;  // the zero value means "no deadline"

// A timeout of 0 or less means the cap alone (which may be zero: no deadline); otherwise now plus
// the timeout, never later than a non-zero cap.
TimePoint resolveConnDeadline(TimePoint now, Duration timeout, TimePoint cap);

// Count and error of one read or write. A passed deadline is platform::Errc::kTimeout, a local
// close platform::Errc::kClosed, end of stream platform::Errc::kEof.
struct IoResult {
  size_t n = 0;
  boost::system::error_code ec;
};

class Watchdog;

class TQConnTimeout {
 public:
  TQConnTimeout(platform::Conn& cnn, Duration rTimeout, Duration wTimeout, TimePoint rDeadline = {},
                TimePoint wDeadline = {});
  ~TQConnTimeout();
  TQConnTimeout(const TQConnTimeout&) = delete;
  TQConnTimeout& operator=(const TQConnTimeout&) = delete;

  platform::Conn& Cnn() { return *cnn_; }

  // The timeouts may be changed by another task of the same session while an operation runs;
  // an operation already under way keeps the value it started with.
  Duration RTimeout() const { return Duration(rTimeout_.load(std::memory_order_relaxed)); }
  Duration WTimeout() const { return Duration(wTimeout_.load(std::memory_order_relaxed)); }
  void SetRTimeout(Duration d) { rTimeout_.store(d.count(), std::memory_order_relaxed); }
  void SetWTimeout(Duration d) { wTimeout_.store(d.count(), std::memory_order_relaxed); }
  TimePoint RDeadline() const { return rDeadline_; }
  TimePoint WDeadline() const { return wDeadline_; }
  void SetRDeadline(TimePoint t) { rDeadline_ = t; }
  void SetWDeadline(TimePoint t) { wDeadline_ = t; }

  // Bytes taken off by ProbeClosed come first, alone; otherwise reads what the connection has,
  // waiting under the read deadline only when nothing is there yet.
  asio::awaitable<IoResult> Read(std::span<char> buf);

  // The same without waiting: none when the read would block. A hot loop calls these first and
  // awaits Read or Write only when they cannot finish at once, saving a coroutine frame per
  // chunk; no deadline can pass in an operation that does not wait.
  std::optional<IoResult> TryRead(std::span<char> buf);
  // Writes what the connection takes now (possibly nothing); the error of a failed write.
  IoResult TryWrite(std::span<const char> buf);

  // Writes the whole buffer under one write deadline; n is what was written before any error.
  asio::awaitable<IoResult> Write(std::span<const char> buf);

  // Has the peer closed this waiting connection? Takes at most one byte off the connection and
  // keeps it for the next Read. `wait` is the most it may take; a connection with nothing to say
  // answers at once. Returns closed and an error (the error is reserved for failures that are not
  // the socket's own).
  std::pair<bool, boost::system::error_code> ProbeClosed(Duration wait);

  // Ends the session on this connection without closing it: a pending read or write, and every
  // later one, fails with the closed condition (kClosed). The socket stays open, so what was
  // already written to it is still delivered.
  void Interrupt();
  bool Interrupted() const { return interrupted_; }

  // Reads and throws away whatever the peer still sends, until end of stream, a failure or
  // `until`. Not ended by Interrupt.
  asio::awaitable<void> Discard(TimePoint until);

  // Moves the wrapper and its connection onto another context. Nothing may be pending.
  boost::system::error_code Rebind(const asio::any_io_executor& ex);

  // Bytes held from probes, not yet handed out.
  size_t Pending() const { return pending_.size() - pendingPos_; }

 private:
  platform::Conn* cnn_;
  std::atomic<Duration::rep> rTimeout_;
  std::atomic<Duration::rep> wTimeout_;
  TimePoint rDeadline_;
  TimePoint wDeadline_;
  std::string pending_;
  size_t pendingPos_ = 0;
  bool interrupted_ = false;
  std::shared_ptr<Watchdog> watchdog_;
};

// A connection and its wrapper, owned together. The handlers of a session share it, so that a
// handler whose peer has ended can still touch the peer's (closed) connection safely.
struct SharedConn {
  SharedConn(platform::Conn c, Duration rTimeout, Duration wTimeout)
      : conn(std::move(c)), tq(conn, rTimeout, wTimeout) {}
  platform::Conn conn;
  TQConnTimeout tq;
  // Set by the accepting task when the connection's session continues in a task of its own on
  // another context, which then closes it.
  bool movedOn = false;
};

// Closes a shared connection on its own context (its handler may have moved it to another one);
// gives back its place under the cap at once when it is already closed.
void CloseOnOwnContext(const std::shared_ptr<SharedConn>& c);

// Ends a connection without losing what was written to it: stops its sending side after the
// queued bytes, throws away what the peer still sends until it closes or `bound` passes, then
// closes it. Closing outright while input is unread would make the kernel reset the connection
// and drop the queued bytes.
asio::awaitable<void> EndConnection(TQConnTimeout& conn, Duration bound);

// Reads exactly buf.size() bytes: kEof when the stream ends before the first byte,
// kUnexpectedEof when it ends after some.
asio::awaitable<boost::system::error_code> ReadFull(TQConnTimeout& conn, std::span<char> buf);

}  // namespace utils
