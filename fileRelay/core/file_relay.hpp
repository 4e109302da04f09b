#pragma once

// TQFileRelay: the file relay's engine. It owns the threads (one io_context per core), the
// capped TCP listener, the pairing table and the machinery that starts and stops its two engine
// tasks (the accept loop and the state cleanup).
//
// Start and Stop run on the main thread. Per-connection tasks run on the context their
// connection was accepted onto; a newcomer that pairs with a waiting client moves onto the
// waiter's context, so both connections of a session live on one thread. clientMutex guards the
// pairing table; no lock is held across a suspension and the transfer takes none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "proto/data.hpp"
#include "proto/sign.hpp"
#include "utils/conn_timeout.hpp"
#include "utils/helpers.hpp"
#include "utils/session.hpp"

namespace fileRelay::core {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using TimePoint = platform::Clock::time_point;  // the zero value means "not set"
using namespace std::chrono_literals;

// The engine's waits. Production uses these values; tests shorten them so that no test waits long.
struct Timings {
  Duration initMsgReadTimeout = 30s;   // until the transfer starts
  Duration initMsgWriteTimeout = 10s;  // until the transfer starts
  Duration pairWaitPollInterval = 250ms;
  Duration pairProbeTimeout = 10ms;
  Duration stateCleanupInterval = 30s;
  // How long a connection whose transfer ended may still take to close after its sending side
  // was shut: what it still sends is thrown away meanwhile, so what was relayed to it arrives.
  Duration sessionEndLinger = 1s;
};

inline constexpr Duration defaultTransferIdle = 60s;
inline constexpr Duration defaultTransferMax = 1800s;
inline constexpr int64_t bytesPerMB = 1048576;

// The pairing record of one connection that passed pairClient; shared by the table and the tasks
// of the connection and of its peer. The meeting fields are touched only on Ex's thread.
struct TQPairInfo : utils::Meeting<TQPairInfo> {
  // Set before the record is filed; the peer's task sets its FileSizeLimit and sends it.
  proto::TQDataSessionInitMsg Dsim;
  std::shared_ptr<utils::TQConnTimeout> Cnn;
  TimePoint CreatedAt;

  std::string PeerKey;  // guarded by clientMutex
};

struct PairResult {
  std::shared_ptr<TQPairInfo> current;
  std::shared_ptr<TQPairInfo> other;
  int32_t clientCount = 0;
  std::optional<utils::TQClientPairError> error;
};

class TQFileRelay {
 public:
  TQFileRelay(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec, int32_t fileSizeLimit,
              int32_t transferIdleSec, int32_t transferMaxDurationSec, size_t threads = 0);
  ~TQFileRelay();
  TQFileRelay(const TQFileRelay&) = delete;
  TQFileRelay& operator=(const TQFileRelay&) = delete;

  // Opens the listener and starts the engine tasks; on a running engine does nothing.
  platform::Error Start();
  // Closes the listener, ends the engine tasks and waits for them; on a stopped engine does
  // nothing.
  void Stop();

  // The TCP port actually listened on (differs from Port only when Port is 0, in tests).
  uint16_t ListenPort() const { return listenPort_; }

  int32_t Port;
  int32_t ConnNumLimit;
  int32_t PairTimeoutSec;
  int32_t FileSizeLimit;  // MB per direction; 0 or less: no limit
  Duration TransferIdleTimeout;
  Duration TransferMaxDuration;
  std::string SignKey{proto::DataSignKey};  // never logged
  Timings timings;
  std::function<TimePoint()> clock = [] { return platform::Clock::now(); };

  // Pairing table.
  PairResult pairClient(const proto::TQDataSessionInitMsg& dsim,
                        std::shared_ptr<utils::TQConnTimeout> conn, asio::any_io_executor ex);
  void removeClient(const std::shared_ptr<TQPairInfo>& current);
  int cleanupWaitingPairs(TimePoint now);
  size_t clientCount();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> stateCleanupLoop();
  asio::awaitable<void> process(platform::Conn conn);
  asio::awaitable<void> handleConnection(std::shared_ptr<utils::SharedConn> c);
  asio::awaitable<void> waitAndRun(std::shared_ptr<TQPairInfo> current,
                                   std::shared_ptr<utils::SharedConn> c, int32_t clientCount);
  asio::awaitable<void> runSession(std::shared_ptr<TQPairInfo> current,
                                   std::shared_ptr<TQPairInfo> other,
                                   std::shared_ptr<utils::SharedConn> c);
  asio::awaitable<void> transfer(TQPairInfo& current, TQPairInfo& other,
                                 utils::TQConnTimeout& tqconn);
  asio::awaitable<void> refuse(utils::TQConnTimeout& tqconn, const std::string& id, int32_t code);
  void wakeWaiters();

  // Declared first so that it goes last: every socket below lives on its contexts.
  std::unique_ptr<platform::IoPool> pool_;

  std::atomic<bool> isStopped{true};
  std::unique_ptr<platform::CapListener> listener;
  uint16_t listenPort_ = 0;

  // clientMutex guards clientPairMap and the PeerKey of every record.
  std::mutex clientMutex;
  std::unordered_map<std::string, std::shared_ptr<TQPairInfo>> clientPairMap;

  platform::ExitCh exitCh;
  platform::WaitGroup exitWg;
};

std::unique_ptr<TQFileRelay> NewServer(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                                       int32_t fileSizeLimit, int32_t transferIdleSec,
                                       int32_t transferMaxDurationSec);

}  // namespace fileRelay::core
