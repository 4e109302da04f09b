#pragma once

// TQServer: the control server's engine. It owns the threads (one io_context per core), the
// capped TCP listener, the optional UDP socket of the packet server, the shared tables and the
// machinery that starts and stops its tasks.
//
// Start and Stop run on the main thread. Engine tasks run on the pool's first context; each is
// counted in exitWg and ends when exitCh closes or its socket does. Per-connection tasks run on
// the context their connection was accepted onto; a newcomer that pairs with a waiting client
// moves onto the waiter's context, so both connections of a session live on one thread.
//
// Locks: clientMutex (pairing table) is always taken before quickIdMutex (quick-ID registry);
// clientAddrMutex (client addresses) is never held with another lock. No lock is held across a
// suspension, and the relay takes none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"
#include "platform/queue.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "proto/control.hpp"
#include "proto/sign.hpp"
#include "utils/client_addr.hpp"
#include "utils/conn_timeout.hpp"
#include "utils/helpers.hpp"
#include "utils/session.hpp"

namespace server::core {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using TimePoint = platform::Clock::time_point;  // the zero value means "not set"
using namespace std::chrono_literals;

// The engine's waits. Production uses these values; tests shorten them so that no test waits long.
struct Timings {
  Duration sessionInitReadTimeout = 30s;  // a new connection's first frame
  Duration sessionWriteTimeout = 10s;     // every write before the relay starts
  Duration pairWaitPollInterval = 250ms;  // a waiting connection's step
  Duration pairProbeTimeout = 10ms;       // the most a probe of a waiting connection may take
  Duration ctrlNtfTimeout = 10s;          // putting a control request on a full queue
  Duration stateCleanupInterval = 30s;    // sweep of stale waiting records and addresses
  // How long a connection whose session ended may still take to close after its sending side
  // was shut: what it still sends is thrown away meanwhile, so what was relayed to it arrives.
  Duration sessionEndLinger = 1s;
};

inline constexpr Duration quickIdDefaultTTL = 120s;
inline constexpr int32_t quickIdDefaultMaxTries = 20;
inline constexpr Duration quickIdCleanupInterval = 30s;
inline constexpr int32_t quickIdDefaultLength = 6;

inline constexpr int quickIdStatusMissing = 0;
inline constexpr int quickIdStatusActive = 1;
inline constexpr int quickIdStatusExpired = 2;
inline constexpr int quickIdStatusUsed = 3;

inline constexpr int clientAddrMinEntries = 128;
inline constexpr int clientAddrMaxEntries = 8192;
inline constexpr size_t packetBufferSize = 512;
inline constexpr size_t ctrlReqChCapacity = 50;
inline constexpr size_t relayBufferSize = 4096;

// One issued quick ID. Guarded by quickIdMutex.
struct QuickIdEntry {
  std::string Code;
  TimePoint CreatedAt;
  TimePoint ExpiresAt;  // last moment it can start a pairing; the moment of use once used
  TimePoint UsedAt;
  TimePoint UsedUntil;  // end of the grace period in which it is reported used, not reissued
};

// What issueQuickId hands out: the code, its expiry on the monotonic clock and in Unix seconds.
struct IssuedQuickId {
  std::string Code;
  TimePoint ExpiresAt;
  int64_t ExpireAtUnix = 0;
};

// A waiting role-0 client's request that its peer be told by UDP push.
struct TQControlRequest {
  std::string Id;
  std::string OtherId;
  static constexpr auto JsonFields() {
    return std::tuple{platform::json::Bind("id", &TQControlRequest::Id),
                      platform::json::Bind("otherId", &TQControlRequest::OtherId)};
  }
};

// The pairing record of one connection that passed pairClient. Shared by the pairing table and
// the handlers of the connection and of its peer; it lives until the last of them lets go. The
// meeting fields (the hand-over, the wake-ups) are touched only on Ex's thread.
struct TQPairInfo : utils::Meeting<TQPairInfo> {
  // Set before the record is filed; the peer's handler completes and sends it once matched.
  proto::TQSessionInitMsg Sim;
  std::shared_ptr<utils::TQConnTimeout> Cnn;
  TimePoint CreatedAt;

  // Guarded by clientMutex.
  std::string PeerKey;
  TimePoint PairedAt;
};

// The outcome of pairClient: a refusal, or the new record and the waiting peer it matched.
struct PairResult {
  std::shared_ptr<TQPairInfo> current;
  std::shared_ptr<TQPairInfo> other;
  int32_t clientCount = 0;
  std::optional<utils::TQClientPairError> error;
};

// "quick" when any of the messages is in quick mode, else "normal".
std::string_view sessionLogMode(std::initializer_list<const proto::TQSessionInitMsg*> msgs);
// True when `id` is exactly `length` ASCII digits.
bool isQuickIdCode(std::string_view id, int length);

class TQServer {
 public:
  TQServer(int32_t port, int32_t connNumLimit, bool packetServerEnabled, int32_t pairTimeoutSec,
           int32_t silenceTimeoutSec, std::string fileRelayAddr, int32_t fileRelayPort,
           std::string voiceRelayAddr, int32_t voiceRelayPort, bool quickIdEnabled,
           int32_t quickIdTTLSec, int32_t quickIdMaxTries, int32_t quickIdCleanupSec,
           bool verboseMode, size_t threads = 0);
  ~TQServer();
  TQServer(const TQServer&) = delete;
  TQServer& operator=(const TQServer&) = delete;

  // Opens the sockets and starts the engine tasks; on a running engine does nothing.
  platform::Error Start();
  // Closes the sockets, ends the engine tasks and waits for them; on a stopped engine does nothing.
  void Stop();

  // The TCP port actually listened on (differs from Port only when Port is 0, in tests).
  uint16_t ListenPort() const { return listenPort_; }
  // The UDP port of the packet server, once started.
  uint16_t PacketPort() const { return packetPort_; }

  int32_t Port;
  int32_t ConnNumLimit;
  bool PacketServerEnabled;
  int32_t PairTimeoutSec;
  int32_t SilenceTimeoutSec;
  std::string FileRelayAddr;
  int32_t FileRelayPort;
  std::string VoiceRelayAddr;
  int32_t VoiceRelayPort;
  bool QuickIdEnabled;
  Duration QuickIdTTL;
  int32_t QuickIdLength;
  int32_t QuickIdMaxTries;
  Duration QuickIdCleanupEvery;
  bool VerboseMode;
  std::string SignKey{proto::ControlSignKey};  // never logged
  Timings timings;
  // Seams for tests: the monotonic clock and the secure random source.
  std::function<TimePoint()> clock = [] { return platform::Clock::now(); };
  std::function<platform::Result<uint32_t>(uint32_t)> randomBelow = platform::SecureRandomBelow;

  // Quick-ID registry.
  platform::Result<IssuedQuickId> issueQuickId();
  std::pair<TimePoint, bool> getQuickIdExpireAt(const std::string& id);
  bool isQuickIdActive(const std::string& id);
  int quickIdStatus(const std::string& id);
  void consumeQuickId(const std::string& id);
  void consumeQuickIdIfNeeded(const proto::TQSessionInitMsg* sim,
                              const proto::TQSessionInitMsg* other);
  std::string sessionLogId(std::string_view id,
                           std::initializer_list<const proto::TQSessionInitMsg*> msgs) const;
  int quickIdCapacity() const;
  int cleanupQuickIds();
  int cleanupQuickIdsLocked(TimePoint now);
  size_t quickIdCount();

  // Client-address registry.
  void saveClientAddr(const std::string& id, const platform::udp::endpoint& addr);
  std::optional<utils::TQClientAddrInfo> getClientAddr(const std::string& id);
  std::pair<int, int> cleanupClientAddrs(TimePoint now);
  int clientAddrCapacity() const;
  Duration clientAddrTTL() const;

  // Pairing table.
  // `ex` is the context of the connection's handler; a newcomer that matches a waiting peer is
  // filed under the peer's context, where its session will run.
  PairResult pairClient(const proto::TQSessionInitMsg& sim,
                        std::shared_ptr<utils::TQConnTimeout> conn, asio::any_io_executor ex);
  void removeClient(const std::shared_ptr<TQPairInfo>& current);
  int cleanupWaitingPairs(TimePoint now);
  bool isQuickPair(const TQPairInfo* other, const proto::TQSessionInitMsg& sim);
  size_t clientCount();

 private:
  enum class WaitEnd { kPaired, kCode, kGiveUp };
  struct WaitOutcome {
    WaitEnd end = WaitEnd::kGiveUp;
    int32_t code = 0;
  };

  void spawnEngineTask(asio::any_io_executor ex, asio::awaitable<void> task);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> stateCleanupLoop();
  asio::awaitable<void> quickIdCleanupLoop();
  asio::awaitable<void> packetReceiver();
  asio::awaitable<void> pushSender();
  asio::awaitable<void> sendPush(const TQControlRequest& req);

  // Per connection: handshake, dispatch, wait, completion, relay.
  asio::awaitable<void> process(platform::Conn conn);
  asio::awaitable<void> handleConnection(std::shared_ptr<utils::SharedConn> c);
  asio::awaitable<void> handleQuickIdApply(utils::TQConnTimeout& tqconn, std::string payload);
  asio::awaitable<void> handleSessionInit(std::shared_ptr<utils::SharedConn> c,
                                          proto::TQSessionInitMsg sim);
  asio::awaitable<WaitOutcome> waitForPeer(const std::shared_ptr<TQPairInfo>& current,
                                           utils::TQConnTimeout& tqconn);
  asio::awaitable<void> putControlRequest(const proto::TQSessionInitMsg& sim);
  asio::awaitable<void> runSession(std::shared_ptr<TQPairInfo> current,
                                   std::shared_ptr<TQPairInfo> other,
                                   std::shared_ptr<utils::SharedConn> c);
  asio::awaitable<void> relay(TQPairInfo& current, TQPairInfo& other, utils::TQConnTimeout& tqconn);
  void applySessionTransferTimeouts(utils::TQConnTimeout* src, utils::TQConnTimeout* dst);
  asio::awaitable<void> refuse(utils::TQConnTimeout& tqconn, const std::string& id, int32_t code);
  // Wakes every waiting record of the pairing table (Stop).
  void wakeWaiters();

  // Declared first so that it goes last: every socket below lives on its contexts.
  std::unique_ptr<platform::IoPool> pool_;

  std::atomic<bool> isStopped{true};
  std::unique_ptr<platform::CapListener> listener;
  uint16_t listenPort_ = 0;
  uint16_t packetPort_ = 0;
  // Read by the receiver, written by the push sender, both on the pool's first context.
  std::optional<platform::udp::socket> packetConn;

  // clientMutex guards clientPairMap and the PeerKey and PairedAt of every record. Taken
  // before quickIdMutex, never after it.
  std::mutex clientMutex;
  std::unordered_map<std::string, std::shared_ptr<TQPairInfo>> clientPairMap;

  // quickIdMutex guards quickIdMap and every entry.
  std::mutex quickIdMutex;
  std::unordered_map<std::string, QuickIdEntry> quickIdMap;

  // clientAddrMutex guards clientAddrMap; never held with another lock.
  std::mutex clientAddrMutex;
  std::unordered_map<std::string, utils::TQClientAddrInfo> clientAddrMap;

  platform::BoundedQueue<TQControlRequest> ctrlReqCh{ctrlReqChCapacity};
  platform::ExitCh exitCh;
  platform::WaitGroup exitWg;
};

std::unique_ptr<TQServer> NewServer(int32_t port, int32_t connNumLimit, bool packetServerEnabled,
                                    int32_t pairTimeoutSec, int32_t silenceTimeoutSec,
                                    std::string fileRelayAddr, int32_t fileRelayPort,
                                    std::string voiceRelayAddr, int32_t voiceRelayPort,
                                    bool quickIdEnabled, int32_t quickIdTTLSec,
                                    int32_t quickIdMaxTries, int32_t quickIdCleanupSec,
                                    bool verboseMode);

}  // namespace server::core
