#pragma once

// What the two TCP engines share about a session between two clients: the meeting of a waiting
// connection and the newcomer that matches it, the wait itself, the byte copy of one direction,
// and the end of the peer's side.
//
// Thread rule: a waiting record and everything of a session live on one context (the waiter's).
// The newcomer moves its connection there before it hands itself over; the hand-over, the stop
// wake-up and the init-message flag are touched only on that context's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime.hpp"
#include "utils/conn_timeout.hpp"

namespace utils {

// The part of a pairing record that the meeting of two handlers uses. `Record` is the engine's
// record type, which derives from Meeting<Record>.
template <class Record>
struct Meeting {
  asio::any_io_executor Ex;  // the context the session runs on; set before the record is filed

  // Touched only on Ex's thread:
  std::shared_ptr<Record> Ch;  // the hand-over of capacity 1: the newcomer that matched this one
  bool stopRequested = false;
  asio::steady_timer* wake = nullptr;  // the waiting handler's timer, while it waits
  // Whether this record's handler has written its peer's init message to its own client, or never
  // will; a relay into this connection starts only then, so the message comes first.
  bool initDone = false;
  asio::steady_timer* initWaiter = nullptr;
};

// Puts `newcomer` into `waiter`'s hand-over and wakes the waiter. Call after the newcomer's
// connection has moved to waiter->Ex.
template <class Record>
void HandOver(const std::shared_ptr<Record>& waiter, std::shared_ptr<Record> newcomer) {
  asio::post(waiter->Ex, [waiter, newcomer = std::move(newcomer)]() mutable {
    waiter->Ch = std::move(newcomer);
    if (waiter->wake != nullptr) waiter->wake->cancel();
  });
}

// Asks a waiting record's handler to stop waiting (the engine is stopping).
template <class Record>
void RequestStop(const std::shared_ptr<Record>& rec) {
  asio::post(rec->Ex, [rec] {
    rec->stopRequested = true;
    if (rec->wake != nullptr) rec->wake->cancel();
  });
}

// Says that `rec`'s handler has written its peer's init message, or never will. On rec->Ex.
template <class Record>
void MarkInitDone(Meeting<Record>& rec) {
  rec.initDone = true;
  if (rec.initWaiter != nullptr) rec.initWaiter->cancel();
}

// Waits until the peer's handler has written this client's init message to the peer. On Ex.
template <class Record>
asio::awaitable<void> WaitPeerInit(Meeting<Record>& peer) {
  if (peer.initDone) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  peer.initWaiter = &t;
  while (!peer.initDone)
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  peer.initWaiter = nullptr;
}

// Ends a handler's hold on its pairing record, on every way out: says that the handler will
// write no init message any more and takes the record out of `engine`'s pairing table (its
// removeClient). Runs on the record's own thread.
template <class Engine, class Record>
class RecordGuard {
 public:
  RecordGuard(Engine* engine, std::shared_ptr<Record> rec)
      : engine_(engine), rec_(std::move(rec)) {}
  ~RecordGuard() { Finish(); }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

  // The session continues elsewhere; that owner finishes the record.
  void Release() { rec_.reset(); }

  void Finish() {
    if (!rec_) return;
    MarkInitDone(*rec_);
    engine_->removeClient(rec_);
    rec_.reset();
  }

 private:
  Engine* engine_;
  std::shared_ptr<Record> rec_;
};

// Runs the rest of a connection's session as a task of its own on `ex` (the peer's context, where
// the connection was moved): a failure is logged as its handler's would be, and the connection is
// closed when the work ends. The accepting task can then end at once and free what it held.
void ContinueOn(const asio::any_io_executor& ex, std::shared_ptr<SharedConn> c,
                asio::awaitable<void> work);

// Operations of an engine's pairing table (role-id key -> record) that do not depend on the
// engine's message; the caller holds the table's lock. Records have PeerKey and CreatedAt.
template <class Record>
using PairMap = std::unordered_map<std::string, std::shared_ptr<Record>>;

// The role-id key: the role in decimal, "-", the id.
std::string roleIdKey(int32_t role, std::string_view id);

// Takes `current` (filed under `key`) out, and its peer when the peer still points back at it.
template <class Record>
void RemovePairedLocked(PairMap<Record>& map, const std::shared_ptr<Record>& current,
                        const std::string& key) {
  if (auto it = map.find(key); it != map.end() && it->second == current) map.erase(it);
  if (!current->PeerKey.empty()) {
    auto it = map.find(current->PeerKey);
    if (it != map.end() && it->second->PeerKey == key) map.erase(it);
  }
}

// Removes the unmatched records older than `limit`; only the entries go: their handlers keep
// waiting until their own deadlines. Returns how many were removed.
template <class Record>
int SweepWaitingLocked(PairMap<Record>& map, TimePoint now, std::chrono::nanoseconds limit) {
  return static_cast<int>(std::erase_if(map, [&](const auto& kv) {
    const Record& p = *kv.second;
    return p.PeerKey.empty() && p.CreatedAt != TimePoint{} && now - p.CreatedAt > limit;
  }));
}

// Wakes every waiting record's handler to stop (the engine is stopping); the wake-up owns the
// record and runs on the waiter's own thread.
template <class Record>
void WakeWaitersLocked(const PairMap<Record>& map) {
  for (const auto& [key, rec] : map) {
    if (rec->PeerKey.empty()) RequestStop(rec);
  }
}

// How a wait for the peer ended.
enum class WaitEnd { kPeer, kStop, kTimeout, kClosed, kProbeError };

struct WaitTimings {
  std::chrono::nanoseconds step;   // the pause before looking again at a client that talks
  std::chrono::nanoseconds probe;  // the most one closure probe may take
};

// Waits on the record's own context until a newcomer is handed over, the engine stops, `deadline`
// (read on `now`) passes, or the client goes away. The connection is not polled: a wait for it
// to become readable stands in for the periodic probe, so an idle waiting connection costs no
// CPU at all and a client that leaves is noticed at once. When it becomes readable the probe
// runs; a byte the client sent is kept for the relay, and the connection is looked at again only
// after `t.step`, so a client that talks while it waits fills at most a byte per step. `probeError`
// receives the error of a failed probe.
template <class Record>
asio::awaitable<WaitEnd> WaitForPeer(Meeting<Record>& rec, TQConnTimeout& conn,
                                     platform::ExitCh& exitCh, TimePoint deadline,
                                     const std::function<TimePoint()>& now, WaitTimings t,
                                     boost::system::error_code* probeError) {
  // Shared with the readiness handler, which may run after this coroutine has moved on.
  struct Watch {
    bool pending = false;
    bool readable = false;
    bool done = false;
    asio::steady_timer* wake = nullptr;
    asio::cancellation_signal cancel;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer wake(co_await asio::this_coro::executor);
  watch->wake = &wake;
  rec.wake = &wake;
  struct Leave {
    Meeting<Record>* rec;
    Watch* watch;
    ~Leave() {
      rec->wake = nullptr;
      watch->done = true;
      if (watch->pending) watch->cancel.emit(asio::cancellation_type::terminal);
    }
  } leave{&rec, watch.get()};

  TimePoint nextLook{};  // when the connection may be watched again after a byte was kept
  for (;;) {
    if (rec.Ch) co_return WaitEnd::kPeer;
    if (rec.stopRequested || exitCh.Closed()) co_return WaitEnd::kStop;
    const TimePoint current = now();
    if (deadline - current <= std::chrono::nanoseconds::zero()) co_return WaitEnd::kTimeout;
    if (watch->readable) {
      watch->readable = false;
      auto [closed, err] = conn.ProbeClosed(t.probe);
      if (err) {
        *probeError = err;
        co_return WaitEnd::kProbeError;
      }
      if (closed) co_return WaitEnd::kClosed;
      nextLook = current + t.step;
    }
    TimePoint until = deadline;
    if (!watch->pending) {
      if (current >= nextLook) {
        watch->pending = true;
        conn.Cnn().Socket().async_wait(
            platform::tcp::socket::wait_read,
            asio::bind_cancellation_slot(watch->cancel.slot(),
                                         [watch](const boost::system::error_code& ec) {
                                           watch->pending = false;
                                           if (ec || watch->done) return;
                                           watch->readable = true;
                                           watch->wake->cancel();
                                         }));
      } else {
        until = std::min(until, nextLook);
      }
    }
    wake.expires_after(until - current);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The outcome of one direction's copy.
struct CopyResult {
  int64_t written = 0;
  boost::system::error_code error;  // none when the source ended its stream or hit the limit
};

// Copies what `src`'s client sends into `dst` through one 4096-byte buffer, each chunk written
// before the next read, until the source ends its stream, an operation fails, or `limit` bytes
// (when above 0) have been read; a byte past the limit is never read.
asio::awaitable<CopyResult> CopyStream(TQConnTimeout& src, TQConnTimeout& dst, int64_t limit);

// Ends the peer's side once this direction has ended, without losing what was relayed to it:
// stops the peer's sending side after the queued bytes (rather than closing it, which would
// reset a connection whose client is still sending and drop those bytes), ends the peer
// handler's relay at once, and ends any relay still writing into `own`. Returns the error of
// stopping the sending side, if it is worth reporting.
boost::system::error_code EndPeer(TQConnTimeout& own, TQConnTimeout& peer);

}  // namespace utils
