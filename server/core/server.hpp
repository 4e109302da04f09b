#pragma once

// TQServer: the control server's engine. It owns the threads (one io_context per core), the
// capped TCP listener, the optional UDP socket of the packet server, the shared tables and the
// machinery that starts and stops its tasks.
//
// Start and Stop run on the main thread. Engine tasks run on the pool; each is counted in exitWg
// and ends when exitCh closes or its socket does. Per-connection tasks are not waited for.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "proto/sign.hpp"
#include "utils/conn_timeout.hpp"

namespace server::core {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The engine's waits. Production uses these values; tests shorten them so that no test waits long.
struct Timings {
  Duration sessionInitReadTimeout = 30s;  // a new connection's first frame
  Duration sessionWriteTimeout = 10s;     // every write before the relay starts
  Duration stateCleanupInterval = 30s;    // sweep of stale waiting records and addresses
};

inline constexpr Duration quickIdDefaultTTL = 120s;
inline constexpr int32_t quickIdDefaultMaxTries = 20;
inline constexpr Duration quickIdCleanupInterval = 30s;
inline constexpr int32_t quickIdDefaultLength = 6;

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

 private:
  void spawnEngineTask(asio::any_io_executor ex, asio::awaitable<void> task);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> stateCleanupLoop();
  asio::awaitable<void> process(platform::Conn conn);
  asio::awaitable<void> handleConnection(platform::Conn& conn);

  // Declared first so that it goes last: every socket below lives on its contexts.
  std::unique_ptr<platform::IoPool> pool_;

  std::atomic<bool> isStopped{true};
  std::unique_ptr<platform::CapListener> listener;
  uint16_t listenPort_ = 0;
  // Touched only on the pool's first context once Start has returned.
  std::optional<platform::udp::socket> packetConn;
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
