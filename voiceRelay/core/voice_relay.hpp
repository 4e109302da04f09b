#pragma once

// TQVoiceRelay: the audio relay's engine. Clients register by role and id with signed control
// datagrams ("TQAU" and a JSON object) on one UDP port; once both sides of a pair are there, each
// hears the bitrate to use, and every other datagram of one side is forwarded to the other.
//
// Threads: Start and Stop run on the caller's thread (main). The read loop runs alone on the
// pool's first context and handles every datagram, control and audio, one after the other; the
// cleanup task runs on the second context. clientMutex guards both client maps and the mutable
// fields of every record; no send is made while it is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "proto/sign.hpp"

namespace voiceRelay::core {

namespace asio = boost::asio;
using platform::udp;
using Duration = std::chrono::nanoseconds;
using TimePoint = platform::Clock::time_point;  // the zero value means "not set"
using namespace std::chrono_literals;

// The engine's waits. Production uses these values; tests shorten them so that no test waits long.
struct Timings {
  Duration cleanupInterval = 5s;  // period of the sweep of waiting and silent clients
};

// A control datagram starts with this magic; the JSON object fills the rest.
inline constexpr std::string_view audioMagic = "TQAU";
// The read loop's receive buffer: a longer datagram is cut to its first readBufferSize bytes.
inline constexpr size_t readBufferSize = 4096;
// Datagrams taken off the socket with one system call when that many are queued.
inline constexpr size_t readBatch = 16;
// What the relay asks of the kernel for its socket's receive queue, so that a burst arriving while
// the read loop is not scheduled waits instead of being dropped (the kernel caps it at
// net.core.rmem_max).
inline constexpr int socketReceiveBufferBytes = 4 << 20;

inline constexpr int32_t kindInit = 0;
inline constexpr int32_t kindAck = 1;
inline constexpr int32_t kindPing = 2;
inline constexpr int32_t kindUninit = 100;

inline constexpr int32_t roleControl = 0;
inline constexpr int32_t roleControlled = 1;

inline constexpr int32_t uninitCodeNormal = 0;
inline constexpr int32_t uninitCodeInvalidInit = 1;
inline constexpr int32_t uninitCodeIdAlreadyExist = 2;
inline constexpr int32_t uninitCodePairTimeout = 3;

// One control message, in both directions. Replies carry only "kind" and "audioBitrate" or
// "code"; their other keys are empty and they are not signed.
struct AudioCtrlMsg {
  int32_t Kind = 0;
  std::string Id;
  std::string OtherId;
  int32_t Role = 0;  // a missing "role" reads as roleControl
  std::string OS;
  int32_t Version = 0;
  std::string Sign;
  int32_t AudioBitrate =
      0;             // init: the client's highest wish (<= 0: none); ack: the bitrate to use
  int32_t Code = 0;  // refusal reason

  static constexpr auto JsonFields() {
    using M = AudioCtrlMsg;
    namespace json = platform::json;
    return std::tuple{
        json::Bind("kind", &M::Kind),       json::Bind("id", &M::Id),
        json::Bind("otherId", &M::OtherId), json::Bind("role", &M::Role),
        json::Bind("os", &M::OS),           json::Bind("version", &M::Version),
        json::Bind("sign", &M::Sign),       json::Bind("audioBitrate", &M::AudioBitrate),
        json::Bind("code", &M::Code)};
  }

  // SHA-1 over Id, OtherId, the key, OS and Role; Kind, Version, AudioBitrate and Code are not
  // covered.
  std::string MakeSign(std::string_view key) const;
  bool isValidPeer(std::string_view key) const;
  bool isValidInit(std::string_view key) const;
};

// At least 6 bytes, starting with the magic; every other datagram is audio.
bool isControlPacket(std::string_view datagram);

// One registered client. Shared by both maps and by the handler at work on it.
struct ClientInfo {
  AudioCtrlMsg Msg;  // written once, before the record is filed; read-only afterwards
  // The fields below are guarded by clientMutex.
  std::optional<udp::endpoint> Addr;  // where its datagrams come from, and its peer's audio goes
  std::string PeerKey;                // empty while waiting
  TimePoint LastSeen;
  TimePoint PairedAt;
  TimePoint WaitingAt;
  std::string AddrText;  // the text of Addr: the record's key in clientsByIP
};

// "role-id", for example 1-bob.
std::string clientKey(int32_t role, std::string_view id);
// clientKey of the record's message, or empty without a record.
std::string clientKeyFromInfo(const ClientInfo* info);

// Lets both maps be searched with a string_view, so the audio path builds no key string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ClientMap =
    std::unordered_map<std::string, std::shared_ptr<ClientInfo>, TextHash, std::equal_to<>>;

class TQVoiceRelay {
 public:
  TQVoiceRelay(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec, int32_t audioBitrate);
  ~TQVoiceRelay();
  TQVoiceRelay(const TQVoiceRelay&) = delete;
  TQVoiceRelay& operator=(const TQVoiceRelay&) = delete;

  // Binds the socket and starts the read loop and the cleanup task; on a running engine does
  // nothing.
  platform::Error Start();
  // Closes the socket, ends both tasks and waits for them; on an engine that is not running does
  // nothing. The client table stays as it is and nobody is told.
  void Stop();

  // The UDP port actually bound (differs from Port only when Port is 0, in tests).
  uint16_t ListenPort() const { return listenPort_; }

  int32_t Port;
  int32_t ConnNumLimit;    // most registered clients; <= 0: no limit
  int32_t PairTimeoutSec;  // longest wait for a peer, and longest silence; <= 0: nobody dropped
  int32_t AudioBitrate;    // highest bitrate announced to a pair
  std::string SignKey{proto::DataSignKey};  // never logged
  Timings timings;
  // Seam for tests: the monotonic clock that stamps the records.
  std::function<TimePoint()> clock = [] { return platform::Clock::now(); };

  // Control protocol (run on the read loop).
  void handleControl(const udp::endpoint& from, std::string_view datagram);
  void handleInit(const udp::endpoint& from, const AudioCtrlMsg& msg);
  void handleUninit(const udp::endpoint& from, const AudioCtrlMsg& msg);
  void handlePing(const udp::endpoint& from, const AudioCtrlMsg& msg);
  void sendControl(const udp::endpoint* to, const AudioCtrlMsg& msg);
  int32_t applyAudioBitrate(int32_t a, int32_t b) const;

  // Forwarding (run on the read loop) and cleanup.
  void handleAudio(const udp::endpoint& from, std::string_view datagram);
  void cleanupClients();
  int32_t cleanupClientsAt(TimePoint now);

  // A copy of the record filed under `key`, for inspection.
  std::optional<ClientInfo> clientSnapshot(std::string_view key);
  // The number of registrations, and of addresses that carry one.
  std::pair<size_t, size_t> clientCount();

 private:
  // The caller holds clientMutex. Takes its arguments by value: they may be the very map entry
  // it erases.
  void removeClientLocked(std::string key, std::shared_ptr<ClientInfo> info, TimePoint now);

  void spawnEngineTask(asio::io_context& ctx, asio::awaitable<void> task);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> cleanupLoop();
  // Handles one received datagram; a failure inside is logged and ends only that datagram.
  void handleDatagram(const udp::endpoint& from, std::string_view datagram);
  // Sends one datagram, waiting for room in the socket's send queue when it is full.
  boost::system::error_code sendTo(const udp::endpoint& to, std::string_view datagram);

  // Declared first so that it goes last: the socket lives on its first context.
  std::unique_ptr<platform::IoPool> pool_;

  std::atomic<bool> isStopped{true};
  // Used only on the pool's first context once Start has returned (Stop posts its close there).
  std::optional<udp::socket> conn;
  uint16_t listenPort_ = 0;

  // clientMutex guards clients, clientsByIP and the mutable fields of every record.
  std::mutex clientMutex;
  ClientMap clients;      // by role-id key
  ClientMap clientsByIP;  // by address text

  platform::ExitCh exitCh;
  platform::WaitGroup exitWg;
};

std::unique_ptr<TQVoiceRelay> NewServer(int32_t port, int32_t connNumLimit, int32_t pairTimeoutSec,
                                        int32_t audioBitrate);

}  // namespace voiceRelay::core
