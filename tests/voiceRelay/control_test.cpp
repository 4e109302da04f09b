// The control datagram's bytes: what counts as one, its JSON form, its signature, and the address
// text clients are keyed by.

#include "voiceRelay/core/voice_relay.hpp"

#include <gtest/gtest.h>

#include "voiceRelay/core/addr_text.hpp"

namespace {

using voiceRelay::core::AddrText;
using voiceRelay::core::AudioCtrlMsg;
using voiceRelay::core::isControlPacket;

// isControlPacket accepts a datagram only if it begins with the case-sensitive "TQAU" magic and is
// at least six bytes long. The bytes after the magic are not checked here, so "TQAUxx" and two
// NULs both count.
TEST(AudioControl, ControlDatagramsAreSixBytesOrMoreBehindTheMagic) {
  struct Case {
    std::string bytes;
    bool control;
  } cases[] = {
      {"", false},        {"TQAU", false},
      {"TQAU{", false},   {"TQAU{}", true},
      {"TQAUxx", true},   {"tqau{}", false},
      {"XTQAU{}", false}, {"TQA{}}", false},
      {"TQAU{}{}", true}, {std::string("TQAU\0\0", 6), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(isControlPacket(c.bytes), c.control);
  }
}

TEST(AudioControl, JsonFormHasEveryKeyInOrderAndReadsLeniently) {
  AudioCtrlMsg m;
  m.Kind = 1;
  m.AudioBitrate = 32000;
  // Encoding writes every field in this set order, defaults included.
  EXPECT_EQ(platform::json::Encode(m),
            R"({"kind":1,"id":"","otherId":"","role":0,"os":"","version":0,"sign":"",)"
            R"("audioBitrate":32000,"code":0})");

  AudioCtrlMsg in;
  // Decoding matches key names regardless of case, skips unknown keys whatever their nested value,
  // and reads null as the field's zero.
  ASSERT_FALSE(platform::json::Decode(
      R"({"KIND":2,"Id":"a<b","otherid":"x","os":"ios","extra":[1,{}],"audioBitrate":null})", in));
  EXPECT_EQ(in.Kind, 2);
  EXPECT_EQ(in.Id, "a<b");
  EXPECT_EQ(in.OtherId, "x");
  EXPECT_EQ(in.Role, 0);  // absent: the controlling side
  EXPECT_EQ(in.OS, "ios");
  EXPECT_EQ(in.AudioBitrate, 0);
}

// The signature is 40 hex characters covering the ids, the key, the OS and the role.
TEST(AudioControl, SignatureCoversIdsKeyOsAndRoleOnly) {
  AudioCtrlMsg m;
  m.Id = "alice";
  m.OtherId = "bob";
  m.OS = "macos";
  m.Role = 1;
  m.Kind = voiceRelay::core::kindPing;
  // SHA-1 of "alice" "bob" key "macos" "1", worked out independently.
  EXPECT_EQ(m.MakeSign(proto::DataSignKey), "6b20c25568e0981b2db8ca877c589a9cafc11422");
  m.Sign = m.MakeSign(proto::DataSignKey);
  EXPECT_TRUE(m.isValidPeer(proto::DataSignKey));
  // A correctly signed ping is a valid peer message but not a valid init, because isValidInit also
  // checks the kind.
  EXPECT_FALSE(m.isValidInit(proto::DataSignKey));
  m.Kind = voiceRelay::core::kindInit;
  EXPECT_TRUE(m.isValidInit(proto::DataSignKey));
  // A different 20-character key gives a different signature.
  EXPECT_FALSE(m.isValidPeer("aaaaaaaaaaaaaaaaaaaa"));

  // Fields outside the signature change nothing.
  AudioCtrlMsg loose = m;
  loose.Version = 99;
  loose.AudioBitrate = 6000;
  loose.Code = 3;
  EXPECT_TRUE(loose.isValidInit(proto::DataSignKey));
  loose.Kind = voiceRelay::core::kindPing;
  EXPECT_TRUE(loose.isValidPeer(proto::DataSignKey));
  EXPECT_FALSE(loose.isValidInit(proto::DataSignKey));

  // Every signed field counts.
  for (auto change :
       {+[](AudioCtrlMsg& x) { x.Id += "x"; }, +[](AudioCtrlMsg& x) { x.OtherId += "x"; },
        +[](AudioCtrlMsg& x) { x.OS += "x"; }, +[](AudioCtrlMsg& x) { x.Role = 0; }}) {
    AudioCtrlMsg changed = m;
    change(changed);
    EXPECT_FALSE(changed.isValidPeer(proto::DataSignKey));
  }
}

TEST(AudioControl, ClientKeys) {
  // Keys join role and id with a dash; an empty id still gives a key, and a null ClientInfo gives
  // the empty string.
  EXPECT_EQ(voiceRelay::core::clientKey(1, "bob"), "1-bob");
  EXPECT_EQ(voiceRelay::core::clientKey(0, ""), "0-");
  EXPECT_EQ(voiceRelay::core::clientKeyFromInfo(nullptr), "");
  voiceRelay::core::ClientInfo info;
  info.Msg.Role = 1;
  info.Msg.Id = "7";
  EXPECT_EQ(voiceRelay::core::clientKeyFromInfo(&info), "1-7");
}

TEST(AudioControl, AddressTextIsTheGeneralTextMadeWithoutAllocating) {
  namespace ip = boost::asio::ip;
  // A link-local address with scope id 3 has text that depends on the machine, so only its match
  // with EndpointString is checked.
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  struct Case {
    ip::address addr;
    uint16_t port;
    const char* want;  // null: whatever the general text is (it depends on the machine)
  } cases[] = {
      {ip::make_address("127.0.0.1"), 2403, "127.0.0.1:2403"},
      {ip::make_address("::ffff:203.0.113.200"), 65535, "203.0.113.200:65535"},
      {ip::make_address("::1"), 0, "[::1]:0"},
      {ip::make_address("2001:db8:85a3:1234:5678:8a2e:370:7334"), 1,
       "[2001:db8:85a3:1234:5678:8a2e:370:7334]:1"},
      {ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"), 65535, nullptr},
      {ip::make_address("::"), 2403, "[::]:2403"},
      {scoped, 2403, nullptr},
  };
  // Each case checks AddrText against platform::EndpointString and, where given, against a
  // literal. IPv4-mapped IPv6 prints as plain IPv4, and other IPv6 addresses are printed in
  // brackets.
  for (const auto& c : cases) {
    const platform::udp::endpoint ep(c.addr, c.port);
    SCOPED_TRACE(platform::EndpointString(ep));
    const AddrText text(ep);
    EXPECT_EQ(text.view(), platform::EndpointString(ep));
    if (c.want != nullptr) {
      EXPECT_EQ(text.view(), c.want);
    }
  }
}

}  // namespace
