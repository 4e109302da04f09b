// The control protocol and the client table: register, ping and unregister, pair two clients
// that name each other, refuse what cannot be registered.

#include <fmt/format.h>

#include "platform/log.hpp"
#include "voiceRelay/core/voice_relay.hpp"

namespace voiceRelay::core {

using platform::Log;

namespace {

AudioCtrlMsg ackMsg(int32_t bitrate) {
  AudioCtrlMsg m;
  m.Kind = kindAck;
  m.AudioBitrate = bitrate;
  return m;
}

AudioCtrlMsg refusalMsg(int32_t code) {
  AudioCtrlMsg m;
  m.Kind = kindUninit;
  m.Code = code;
  return m;
}

}  // namespace

bool isControlPacket(std::string_view datagram) {
  return datagram.size() >= audioMagic.size() + 2 && datagram.starts_with(audioMagic);
}

std::string AudioCtrlMsg::MakeSign(std::string_view key) const {
  return proto::Sha1Hex(fmt::format("{}{}{}{}{}", Id, OtherId, key, OS, Role));
}

bool AudioCtrlMsg::isValidPeer(std::string_view key) const {
  return !Id.empty() && !OtherId.empty() && !OS.empty() && !Sign.empty() &&
         (Role == roleControl || Role == roleControlled) && Sign == MakeSign(key);
}

bool AudioCtrlMsg::isValidInit(std::string_view key) const {
  return Kind == kindInit && isValidPeer(key);
}

std::string clientKey(int32_t role, std::string_view id) {
  return fmt::format("{}-{}", role, id);
}

std::string clientKeyFromInfo(const ClientInfo* info) {
  if (info == nullptr) return {};
  return clientKey(info->Msg.Role, info->Msg.Id);
}

int32_t TQVoiceRelay::applyAudioBitrate(int32_t a, int32_t b) const {
  int32_t final = AudioBitrate;
  if (a > 0 && a < final) final = a;
  if (b > 0 && b < final) final = b;
  return final;
}

void TQVoiceRelay::handleControl(const udp::endpoint& from, std::string_view datagram) {
  AudioCtrlMsg msg;
  if (auto err = platform::json::Decode(datagram.substr(audioMagic.size()), msg, "AudioCtrlMsg")) {
    Log("Audio control parse error addr={} err={}", platform::EndpointString(from), err);
    return;
  }
  switch (msg.Kind) {
    case kindInit:
      handleInit(from, msg);
      break;
    case kindPing:
      handlePing(from, msg);
      break;
    case kindUninit:
      handleUninit(from, msg);
      break;
    default:
      break;  // acknowledgements and unknown kinds from clients mean nothing here
  }
}

void TQVoiceRelay::handleInit(const udp::endpoint& from, const AudioCtrlMsg& msg) {
  const std::string fromText = platform::EndpointString(from);
  if (!msg.isValidInit(SignKey)) {
    Log("Audio init invalid addr={} id={}", fromText, msg.Id);
    sendControl(&from, refusalMsg(uninitCodeInvalidInit));
    return;
  }
  const TimePoint now = clock();
  const std::string currentKey = clientKey(msg.Role, msg.Id);
  const int32_t otherRole = msg.Role == roleControl ? roleControlled : roleControl;
  const std::string otherKey = clientKey(otherRole, msg.OtherId);

  enum class Outcome { kFull, kConflict, kWaiting, kPaired };
  Outcome outcome = Outcome::kWaiting;
  size_t count = 0;
  int32_t finalBitrate = 0;
  std::optional<udp::endpoint> otherAddr;
  {
    // Replies are sent once the lock is released: they are decided here, and this handler runs on
    // the read loop, so nothing else it would have sent can come between.
    std::scoped_lock lock(clientMutex);
    // A repeated init replaces the earlier registration, and an address carries one at a time.
    if (auto it = clients.find(currentKey); it != clients.end()) {
      removeClientLocked(currentKey, it->second, now);
    }
    if (auto it = clientsByIP.find(fromText); it != clientsByIP.end()) {
      const std::shared_ptr<ClientInfo> addrOwner = it->second;
      std::string ownerKey = clientKeyFromInfo(addrOwner.get());
      if (!ownerKey.empty()) removeClientLocked(std::move(ownerKey), addrOwner, now);
    }
    // Checked after the removals, so a client that registers again is not refused for its own
    // old record.
    std::shared_ptr<ClientInfo> other;
    if (auto it = clients.find(otherKey); it != clients.end()) other = it->second;
    if (ConnNumLimit > 0 && clients.size() >= static_cast<size_t>(ConnNumLimit)) {
      outcome = Outcome::kFull;
      count = clients.size();
    } else if (other && other->Msg.OtherId != msg.Id) {
      outcome = Outcome::kConflict;
    } else {
      auto current = std::make_shared<ClientInfo>();
      current->Msg = msg;
      current->Addr = from;
      current->AddrText = fromText;
      current->LastSeen = now;
      current->WaitingAt = now;
      clients.insert_or_assign(currentKey, current);
      clientsByIP.insert_or_assign(fromText, current);
      if (other) {
        current->PeerKey = otherKey;
        other->PeerKey = currentKey;
        current->PairedAt = now;
        other->PairedAt = now;
        finalBitrate = applyAudioBitrate(current->Msg.AudioBitrate, other->Msg.AudioBitrate);
        otherAddr = other->Addr;
        outcome = Outcome::kPaired;
      }
    }
  }

  switch (outcome) {
    case Outcome::kFull:
      Log("Audio init rejected id={}: too many clients {}", msg.Id, count);
      sendControl(&from, refusalMsg(uninitCodeInvalidInit));
      break;
    case Outcome::kConflict:
      Log("Audio init conflict id={} other={}", msg.Id, msg.OtherId);
      sendControl(&from, refusalMsg(uninitCodeIdAlreadyExist));
      break;
    case Outcome::kPaired: {
      const AudioCtrlMsg ack = ackMsg(finalBitrate);
      sendControl(&from, ack);
      sendControl(otherAddr ? &*otherAddr : nullptr, ack);
      Log("Audio paired {} <-> {} bitrate={}", currentKey, otherKey, finalBitrate);
      break;
    }
    case Outcome::kWaiting:
      // A waiting client hears nothing until its peer registers.
      Log("Audio wait {} for {}", currentKey, otherKey);
      break;
  }
}

void TQVoiceRelay::handleUninit(const udp::endpoint& from, const AudioCtrlMsg& msg) {
  const std::string fromText = platform::EndpointString(from);
  if (!msg.isValidPeer(SignKey)) {
    Log("Audio uninit invalid addr={} id={}", fromText, msg.Id);
    return;
  }
  const TimePoint now = clock();
  const std::string currentKey = clientKey(msg.Role, msg.Id);
  std::string removedId;
  {
    std::scoped_lock lock(clientMutex);
    auto it = clients.find(currentKey);
    // Only the registration's own address may end it; an uninit from elsewhere is ignored.
    if (it == clients.end() || !it->second->Addr || it->second->AddrText != fromText) return;
    const std::shared_ptr<ClientInfo> current = it->second;
    removeClientLocked(currentKey, current, now);
    removedId = current->Msg.Id;
  }
  Log("Audio uninit {}", removedId);
}

void TQVoiceRelay::handlePing(const udp::endpoint& from, const AudioCtrlMsg& msg) {
  const std::string fromText = platform::EndpointString(from);
  if (!msg.isValidPeer(SignKey)) {
    Log("Audio ping invalid addr={} id={}", fromText, msg.Id);
    return;
  }
  const TimePoint now = clock();
  const std::string currentKey = clientKey(msg.Role, msg.Id);
  std::scoped_lock lock(clientMutex);
  auto it = clients.find(currentKey);
  if (it == clients.end()) return;
  const std::shared_ptr<ClientInfo> current = it->second;
  if (!current->Addr || current->AddrText != fromText) {
    // The client now sends from another address: its registration, and its peer's audio, follow.
    if (auto owner = clientsByIP.find(fromText);
        owner != clientsByIP.end() && owner->second != current) {
      const std::shared_ptr<ClientInfo> addrOwner = owner->second;
      std::string ownerKey = clientKeyFromInfo(addrOwner.get());
      if (!ownerKey.empty()) removeClientLocked(std::move(ownerKey), addrOwner, now);
    }
    if (current->Addr) {
      if (auto old = clientsByIP.find(current->AddrText);
          old != clientsByIP.end() && old->second == current) {
        clientsByIP.erase(old);
      }
    }
    current->Addr = from;
    current->AddrText = fromText;
    clientsByIP.insert_or_assign(fromText, current);
  }
  current->LastSeen = now;
}

void TQVoiceRelay::removeClientLocked(std::string key, std::shared_ptr<ClientInfo> info,
                                      TimePoint now) {
  if (!info) return;
  if (info->Addr) {
    if (auto it = clientsByIP.find(info->AddrText); it != clientsByIP.end() && it->second == info) {
      clientsByIP.erase(it);
    }
  }
  // A newer record filed under the same key stays.
  if (auto it = clients.find(key); it != clients.end() && it->second == info) clients.erase(it);
  if (info->PeerKey.empty()) return;
  auto peer = clients.find(info->PeerKey);
  if (peer != clients.end() && peer->second->PeerKey == key) {
    // The peer waits again, untold; a new init under its wanted key pairs it anew.
    peer->second->PeerKey.clear();
    peer->second->PairedAt = TimePoint{};
    peer->second->WaitingAt = now;
  }
}

void TQVoiceRelay::sendControl(const udp::endpoint* to, const AudioCtrlMsg& msg) {
  if (to == nullptr || !conn || !conn->is_open()) return;
  std::string datagram(audioMagic);
  datagram += platform::json::Encode(msg);
  sendTo(*to, datagram);  // a reply that cannot be sent is lost, silently
}

std::optional<ClientInfo> TQVoiceRelay::clientSnapshot(std::string_view key) {
  std::scoped_lock lock(clientMutex);
  auto it = clients.find(key);
  if (it == clients.end()) return std::nullopt;
  return *it->second;
}

std::pair<size_t, size_t> TQVoiceRelay::clientCount() {
  std::scoped_lock lock(clientMutex);
  return {clients.size(), clientsByIP.size()};
}

}  // namespace voiceRelay::core
