/*
 * Tests the control protocol. A frame is a two-byte little-endian length followed by a JSON
 * payload of 1 to 32700 bytes. Messages carry a lowercase SHA-1 hex signature built from chosen
 * fields plus a shared key. Parse functions decode the JSON and then verify the signature, and
 * Encode and Write functions fill in signs or kinds before framing. StreamFixture reads and writes
 * frames over a real loopback connection, running each coroutine to completion on one io_context.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proto/sign.hpp"
#include "proto/stream.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using proto::ControlSignKey;
using testing_support::SignedInit;

// Pins Sha1Hex to lowercase hex output, which every signature comparison below relies on.
TEST(Sha1Hex, KnownDigest) {
  EXPECT_EQ(proto::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Empty and over-long payloads are refused; a one-byte payload is preceded by the header bytes 01
// 00.
TEST(ControlFrame, EncodeBounds) {
  EXPECT_FALSE(proto::EncodeMessage(""));
  auto one = proto::EncodeMessage("x");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::string("\x01\x00x", 3));
  auto max = proto::EncodeMessage(std::string(32700, 'a'));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->substr(0, 2), "\xbc\x7f");  // 32700 little-endian
  auto over = proto::EncodeMessage(std::string(32701, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "proto.EncodeMessage message length must be between 1 and 32700");
}

// The header is read as a signed 16-bit number, so ff ff is -1 and 00 80 is -32768, and the error
// message prints that signed value.
TEST(ControlFrame, DecodeLengthBounds) {
  struct Case {
    const char* header;
    bool ok;
    const char* len;
  } cases[] = {
      {"\x01\x00", true, "1"},      {"\xbc\x7f", true, "32700"}, {"\x00\x00", false, "0"},
      {"\xbd\x7f", false, "32701"}, {"\xff\xff", false, "-1"},   {"\x00\x80", false, "-32768"},
      {"\xff\x7f", false, "32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto len = proto::DecodeMessageLength(c.header);
    EXPECT_EQ(len.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(
          len.error().Message(),
          std::string("core.Decode message length must be between 1 and 32700 len = ") + c.len);
    }
  }
}

// Only kind is decoded: other keys are ignored even when they hold arrays, a missing kind gives 0,
// and case is ignored. A string kind or non-JSON input is an error.
TEST(GetMsgKind, ReadsOnlyTheKind) {
  EXPECT_EQ(proto::GetMsgKind(R"({"kind":200,"x":[1]})").value(), 200);
  EXPECT_EQ(proto::GetMsgKind(R"({"id":"a"})").value(), 0);
  EXPECT_EQ(proto::GetMsgKind(R"({"KIND":1})").value(), 1);
  EXPECT_FALSE(proto::GetMsgKind(R"({"kind":"0"})"));
  EXPECT_FALSE(proto::GetMsgKind("garbage"));
}

// The sign is SHA-1 hex of id, otherId, the key, os and role, joined in that order. Relay
// addresses and ports, settings, hot keys, version and quick mode lie outside it and may change
// freely.
TEST(SessionInit, SignatureCoversIdsOsAndRoleOnly) {
  const auto m = SignedInit("111", "222", 1);
  EXPECT_EQ(m.Sign, proto::Sha1Hex(std::string("111222") + std::string(ControlSignKey) + "linux1"));
  ASSERT_TRUE(m.IsValid(ControlSignKey));

  auto changed = m;
  changed.FileRelayAddr = "10.0.0.1";
  changed.FileRelayPort = 2402;
  changed.VoiceRelayAddr = "10.0.0.2";
  changed.VoiceRelayPort = 2403;
  changed.Settings = "";
  changed.HotKeys = "";
  changed.Version = 0;
  changed.QuickMode = true;
  EXPECT_TRUE(changed.IsValid(ControlSignKey));

  // Each mutation must invalidate the message. Kind 1 is refused even though kind is not in the
  // signed text, and the sign must match in lowercase exactly.
  struct Case {
    const char* name;
    void (*mutate)(proto::TQSessionInitMsg&);
  } covered[] = {
      {"id", [](proto::TQSessionInitMsg& x) { x.Id = "112"; }},
      {"otherId", [](proto::TQSessionInitMsg& x) { x.OtherId = "223"; }},
      {"os", [](proto::TQSessionInitMsg& x) { x.OS = "mac"; }},
      {"role", [](proto::TQSessionInitMsg& x) { x.Role = 0; }},
      {"kind", [](proto::TQSessionInitMsg& x) { x.Kind = 1; }},
      {"empty os", [](proto::TQSessionInitMsg& x) { x.OS.clear(); }},
      {"uppercase sign",
       [](proto::TQSessionInitMsg& x) {
         for (char& ch : x.Sign)
           ch = static_cast<char>(std::toupper(ch));
       }},
  };
  for (const Case& c : covered) {
    SCOPED_TRACE(c.name);
    auto x = m;
    c.mutate(x);
    EXPECT_FALSE(x.IsValid(ControlSignKey));
  }
  // The same message checked against a different key must fail.
  EXPECT_FALSE(m.IsValid("another0key1another2"));
}

TEST(SessionInit, ParseNeedsARole) {
  auto m = SignedInit("a", "b", 0);
  std::string payload = platform::json::Encode(m);
  EXPECT_TRUE(proto::ParseSessionInitMsg(payload, ControlSignKey));
  // The same message without "role" stays at role -1 and fails, although signed for role 0.
  const std::string noRole =
      R"({"kind":0,"id":"a","otherId":"b","os":"linux","sign":")" + m.Sign + "\"}";
  // Role defaults to -1 when absent, so the sign made for role 0 no longer matches. The error
  // prints every field in FormatRecord style, and the empty strings leave runs of spaces.
  auto parsed = proto::ParseSessionInitMsg(noRole, ControlSignKey);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(),
            "Invalid session init msg {0 a b    0  0 -1 linux 0 " + m.Sign + " false}");
}

// Kind 1 is refused even when correctly signed; a fractional role and a non-object document fail
// at decoding.
TEST(SessionInit, ParseRefusesKindOneAndBadJson) {
  auto m = SignedInit("a", "b", 0);
  m.Kind = 1;
  EXPECT_FALSE(proto::ParseSessionInitMsg(platform::json::Encode(m), ControlSignKey));
  EXPECT_FALSE(proto::ParseSessionInitMsg(R"({"role":1.5})", ControlSignKey));
  EXPECT_FALSE(proto::ParseSessionInitMsg("[]", ControlSignKey));
}

// Every field is written even when empty or zero, in declaration order, with < escaped.
TEST(SessionInit, WrittenJsonHasEveryKeyInOrder) {
  proto::TQSessionInitMsg m;
  m.Id = "a<b";
  EXPECT_EQ(platform::json::Encode(m),
            R"({"kind":0,"id":"a\u003cb","otherId":"","settings":"","hotKeys":"",)"
            R"("fileRelayAddr":"","fileRelayPort":0,"voiceRelayAddr":"","voiceRelayPort":0,)"
            R"("role":0,"os":"","version":0,"sign":"","quickMode":false})");
}

// The quick-id sign is SHA-1 hex of role, os, the key and nonce. Here a missing role reads as 0
// and still verifies, unlike the session init message, where it reads as -1.
TEST(QuickIdApply, MissingRoleReadsAsRoleZero) {
  proto::TQQuickIdApplyMsg m;
  m.Kind = 200;
  m.OS = "android";
  m.Nonce = -42;
  m.Sign = m.MakeSign(ControlSignKey);
  EXPECT_EQ(m.Sign, proto::Sha1Hex("0android" + std::string(ControlSignKey) + "-42"));
  const std::string payload = R"({"kind":200,"os":"android","nonce":-42,"sign":")" + m.Sign + "\"}";
  auto parsed = proto::ParseQuickIdApplyMsg(payload, ControlSignKey);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Role, 0);
  auto bad = proto::ParseQuickIdApplyMsg(R"({"kind":200,"os":"x","sign":"00"})", ControlSignKey);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid quick id apply msg {200 0 x 0 0 00}");
}

// An empty sign is filled with SHA-1 hex of quickId, the key, ttlSec and expireAt; a non-empty
// sign is written as given. substr(2) drops the length header.
TEST(QuickIdApplyResp, WriterSignsOnlyWhenUnsigned) {
  proto::TQQuickIdApplyResp r{201, "012345", 120, 1700000000, ""};
  auto frame = proto::EncodeQuickIdApplyResp(r, ControlSignKey);
  ASSERT_TRUE(frame);
  const std::string sign = proto::Sha1Hex("012345" + std::string(ControlSignKey) + "1201700000000");
  EXPECT_EQ(frame->substr(2),
            R"({"kind":201,"quickId":"012345","ttlSec":120,"expireAt":1700000000,"sign":")" + sign +
                "\"}");
  r.Sign = "kept";
  EXPECT_NE(proto::EncodeQuickIdApplyResp(r, ControlSignKey)->find("\"sign\":\"kept\""),
            std::string::npos);
}

// A kind of 0 is sent as 299; any other kind goes out unchanged.
TEST(ErrorResp, KindZeroGoesOutAs299) {
  EXPECT_EQ(proto::EncodeErrorResp({0, 2, "invalid request"})->substr(2),
            R"({"kind":299,"code":2,"message":"invalid request"})");
  EXPECT_EQ(proto::EncodeErrorResp({5, 2, "x"})->substr(2), R"({"kind":5,"code":2,"message":"x"})");
}

// A packet sign is the first 8 hex digits of SHA-1 over content, the key and the kind. The full
// digest, an uppercase copy and a changed kind all fail. NewPacket refuses kind 0 and empty
// content but accepts other kinds, such as 7.
TEST(Packet, SignIsTheFirstEightDigits) {
  auto p = proto::NewPacket(proto::PacketHeartBeat, "123456", ControlSignKey);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sign, proto::Sha1Hex("123456" + std::string(ControlSignKey) + "1").substr(0, 8));
  EXPECT_TRUE(p->IsValid(ControlSignKey));
  EXPECT_EQ(platform::json::Encode(*p),
            R"({"kind":1,"content":"123456","sign":")" + p->Sign + "\"}");

  auto full = *p;
  full.Sign = proto::Sha1Hex("123456" + std::string(ControlSignKey) + "1");
  EXPECT_FALSE(full.IsValid(ControlSignKey));
  auto upper = *p;
  for (char& c : upper.Sign)
    c = static_cast<char>(std::toupper(c));
  // If the 8-digit prefix holds no letters, uppercasing leaves it unchanged, so the check is
  // skipped.
  if (upper.Sign != p->Sign) {
    EXPECT_FALSE(upper.IsValid(ControlSignKey));
  }
  auto kind2 = *p;
  kind2.Kind = 2;
  EXPECT_FALSE(kind2.IsValid(ControlSignKey));  // the kind is covered

  EXPECT_FALSE(proto::NewPacket(0, "x", ControlSignKey));
  EXPECT_FALSE(proto::NewPacket(1, "", ControlSignKey));
  EXPECT_TRUE(proto::NewPacket(7, "x", ControlSignKey)->IsValid(ControlSignKey));
}

// Reading frames off a real connection: short reads and refusals.
class StreamFixture : public ::testing::Test {
 protected:
  // The Client is created before accept, because the blocking accept returns only once a
  // connection is there. The accepted socket is then prepared like any served one and wrapped in a
  // TQConnTimeout.
  StreamFixture() {
    platform::tcp::acceptor acc(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    client = testing_support::Client(acc.local_endpoint().port());
    platform::tcp::socket s(ctx);
    acc.accept(s);
    platform::PrepareAccepted(s);
    conn.emplace(std::move(s), platform::CapPlace{});
    tq.emplace(*conn, std::chrono::seconds(2), std::chrono::seconds(2));
  }

  // Runs one DecodeMessage to completion on ctx and returns the payload or the error.
  platform::Result<std::string> Decode() {
    return testing_support::RunCo(ctx, proto::DecodeMessage(*tq));
  }

  boost::asio::io_context ctx;
  testing_support::Client client;
  std::optional<platform::Conn> conn;
  std::optional<utils::TQConnTimeout> tq;
};

TEST_F(StreamFixture, FramesFollowEachOtherDirectly) {
  client.Send(testing_support::RawFrame("{\"a\":1}") + testing_support::RawFrame("{}"));
  EXPECT_EQ(Decode().value(), "{\"a\":1}");
  EXPECT_EQ(Decode().value(), "{}");
}

// The header announces 10 bytes but only 4 follow before writing shuts down, so the read ends with
// unexpected EOF.
TEST_F(StreamFixture, ShortPayloadIsUnexpectedEof) {
  client.Send(
      std::string("\x0a\x00"
                  "abcd",
                  6));
  client.ShutdownWrite();
  auto r = Decode();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::Errc::kUnexpectedEof));
}

// One header byte and then EOF is unexpected EOF, while a read with nothing left is plain EOF, so
// a clean close differs from a cut frame.
TEST_F(StreamFixture, HalfAHeaderIsUnexpectedEofAndNothingIsEof) {
  client.Send("\x05");
  client.ShutdownWrite();
  EXPECT_TRUE(Decode().error().Is(platform::Errc::kUnexpectedEof));
  EXPECT_TRUE(Decode().error().Is(platform::Errc::kEof));
}

// The header ff ff is refused, and no payload bytes are read for it.
TEST_F(StreamFixture, BadLengthReadsNothingMore) {
  client.Send(
      std::string("\xff\xff"
                  "\x02\x00{}",
                  6));
  auto r = Decode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "core.Decode message length must be between 1 and 32700 len = -1");
  EXPECT_EQ(Decode().value(), "{}");  // the bytes after the refused header are still there
}

// The writer frames the message itself, so exactly 2 + payload bytes arrive. A session init whose
// settings alone are 32700 bytes exceeds the limit once encoded and returns the EncodeMessage
// error.
TEST_F(StreamFixture, WritersSendOneFrame) {
  auto err = testing_support::RunCo(
      ctx, proto::WriteSessionUninitMsg(*tq, proto::TQSessionUninitMsg{100, "abc", 3}));
  EXPECT_FALSE(err);
  const std::string want = R"({"kind":100,"id":"abc","code":3})";
  EXPECT_EQ(client.Recv(2 + want.size()), testing_support::RawFrame(want));
  proto::TQSessionInitMsg big = SignedInit("a", "b", 0);
  big.Settings.assign(32700, 'x');
  auto tooBig = testing_support::RunCo(ctx, proto::WriteSessionInitMsg(*tq, big));
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig.Message(), "proto.EncodeMessage message length must be between 1 and 32700");
}

}  // namespace
