/*
 * Checks the data-channel framing, where each frame is a six-byte header (a little-endian 32-bit
 * payload length, then a 16-bit kind) followed by JSON. The encode and decode tests pin the length
 * bounds of 1 to 10485760 bytes and their error texts. The session-init tests pin which fields the
 * signature covers and how parse errors render the record. The DataStream fixture connects a real
 * loopback socket and drives the coroutine readers through it: the reader accepts any kind, stops
 * after a bad length without consuming more, takes the largest payload, and reports a truncated
 * frame as an unexpected EOF.
 */
#include "proto/data.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proto/control.hpp"
#include "proto/stream.hpp"
#include "tests/support/messages.hpp"
#include "tests/support/support.hpp"

namespace {

using proto::DataSignKey;
using testing_support::SignedDataInit;

// Builds the header bytes by hand, so the tests do not depend on the encoder under test; for
// example Header(1, 0) gives 01 00 00 00 00 00. Negative values wrap through the unsigned casts,
// so Header(-1, 0) starts with four FF bytes.
std::string Header(int32_t len, int16_t kind) {
  std::string h(6, '\0');
  for (int i = 0; i < 4; ++i)
    h[i] = static_cast<char>((static_cast<uint32_t>(len) >> (8 * i)) & 0xFF);
  h[4] = static_cast<char>(static_cast<uint16_t>(kind) & 0xFF);
  h[5] = static_cast<char>(static_cast<uint16_t>(kind) >> 8);
  return h;
}

TEST(DataFrame, EncodeBounds) {
  auto empty = proto::EncodeDataMessage("", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "proto.EncodeDataMessage Empty message");
  // 10485760 is the largest accepted payload; one byte more is refused below.
  auto max = proto::EncodeDataMessage(std::string(10485760, 'a'), 0);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->substr(0, 6), Header(10485760, 0));
  auto over = proto::EncodeDataMessage(std::string(10485761, 'a'), 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "proto.EncodeDataMessage message length must be <= 10485760");
}

TEST(DataFrame, DecodeLengthBounds) {
  // Lengths are read as signed, so -1 and INT32_MIN are refused rather than read as huge sizes.
  const std::pair<int32_t, bool> cases[] = {{1, true},   {10485760, true},  {0, false},
                                            {-1, false}, {10485761, false}, {INT32_MIN, false}};
  for (const auto& [len, ok] : cases) {
    SCOPED_TRACE(len);
    const std::string h = Header(len, 0);
    auto r = proto::DecodeDataMessageLength(h.data());
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().Message(),
                "proto.DecodeDataMessage message length must be between 1 and 10485760 len = " +
                    std::to_string(len));
    }
  }
}

TEST(DataSessionInit, SignatureAndValidity) {
  const auto m = SignedDataInit("a", "b", 1);
  // The signature is the hex SHA-1 of id, other id, key, OS and role concatenated; for
  // SignedDataInit("a", "b", 1) that is "ab", the key, "windows" and "1".
  EXPECT_EQ(m.Sign, proto::Sha1Hex("ab" + std::string(DataSignKey) + "windows1"));
  EXPECT_TRUE(m.IsValid(DataSignKey));
  EXPECT_FALSE(m.IsValid(proto::ControlSignKey));
  auto free = m;
  // Version and FileSizeLimit are outside the signature, so changing them keeps the message valid.
  free.Version = 99;
  free.FileSizeLimit = 5;
  EXPECT_TRUE(free.IsValid(DataSignKey));
  // Each mutation changes one signed field or the signature's letter case; role 0 fails as well,
  // because the signature was made with role 1.
  for (auto mutate : {+[](proto::TQDataSessionInitMsg& x) { x.Id += "c"; },
                      +[](proto::TQDataSessionInitMsg& x) { x.OtherId += "c"; },
                      +[](proto::TQDataSessionInitMsg& x) { x.OS += "c"; },
                      +[](proto::TQDataSessionInitMsg& x) { x.Role = 0; },
                      +[](proto::TQDataSessionInitMsg& x) { x.Role = 2; },
                      +[](proto::TQDataSessionInitMsg& x) {
                        for (char& c : x.Sign)
                          c = static_cast<char>(std::toupper(c));
                      }}) {
    auto x = m;
    mutate(x);
    EXPECT_FALSE(x.IsValid(DataSignKey));
  }
}

TEST(DataSessionInit, ParseNeedsARoleAndRendersTheRecord) {
  auto parsed = proto::ParseDataSessionInitMsg(
      R"({"id":"a","otherId":"b","role":5,"os":"linux","version":3,"sign":"abc"})", DataSignKey);
  ASSERT_FALSE(parsed);
  // The error renders the fields in order: id, otherId, role, os, version, sign, fileSizeLimit.
  EXPECT_EQ(parsed.error().Message(), "Invalid data transfer init msg &{a b 5 linux 3 abc 0}");
  auto noRole = proto::ParseDataSessionInitMsg(R"({"id":"a"})", DataSignKey);
  // Absent fields show their defaults (empty strings, role -1, version and file size limit 0), so
  // a message with no role is refused.
  EXPECT_EQ(noRole.error().Message(), "Invalid data transfer init msg &{a  -1  0  0}");
  // 2147483648 does not fit the 32-bit role, so parsing fails.
  EXPECT_FALSE(proto::ParseDataSessionInitMsg(R"({"role":2147483648})", DataSignKey));
}

TEST(DataSessionInit, WrittenFrames) {
  auto init = proto::EncodeDataSessionInitMsg(SignedDataInit("a", "b", 0));
  ASSERT_TRUE(init);
  const std::string json = init->substr(6);
  // Encoded init frames use kind 0 and a length equal to the JSON that follows.
  EXPECT_EQ(init->substr(0, 6), Header(static_cast<int32_t>(json.size()), 0));
  EXPECT_EQ(
      json.rfind(R"({"id":"a","otherId":"b","role":0,"os":"windows","version":3,"sign":")", 0), 0u);
  // fileSizeLimit is the last key; the sign value before it is not checked here.
  EXPECT_EQ(json.substr(json.size() - 19), R"(,"fileSizeLimit":0})");
  auto uninit = proto::EncodeDataSessionUninitMsg({"x", 3});
  ASSERT_TRUE(uninit);
  // Bytes 4 and 5 hold the kind field; uninit frames carry their own kind rather than the init
  // frames' 0.
  EXPECT_EQ(uninit->substr(4, 2), std::string("\x64\x00", 2));
  EXPECT_EQ(uninit->substr(6), R"({"id":"x","code":3})");
}

class DataStream : public ::testing::Test {
 protected:
  // The client connects before accept runs, and the listen backlog holds the connection until
  // then. The accepted socket is wrapped in a Conn and then in a TQConnTimeout with two
  // five-second timeouts, and every read below goes through it.
  DataStream() {
    platform::tcp::acceptor acc(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    client = testing_support::Client(acc.local_endpoint().port());
    platform::tcp::socket s(ctx);
    acc.accept(s);
    platform::PrepareAccepted(s);
    conn.emplace(std::move(s), platform::CapPlace{});
    tq.emplace(*conn, std::chrono::seconds(5), std::chrono::seconds(5));
  }
  platform::Result<proto::TQDataSessionInitMsg> Read() {
    // Runs the reader coroutine to completion on ctx and returns its result.
    return testing_support::RunCo(ctx, proto::ReadDataSessionInitMsg(*tq, DataSignKey));
  }

  boost::asio::io_context ctx;
  testing_support::Client client;
  std::optional<platform::Conn> conn;
  std::optional<utils::TQConnTimeout> tq;
};

TEST_F(DataStream, AnyFrameKindCarriesAnInitMessage) {
  const std::string json = platform::json::Encode(SignedDataInit("a", "b", 1));
  // The reader takes any kind, including negative ones.
  for (int16_t kind : {int16_t{100}, int16_t{7}, int16_t{-1}}) {
    SCOPED_TRACE(kind);
    client.Send(Header(static_cast<int32_t>(json.size()), kind) + json);
    auto m = Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Id, "a");
  }
}

TEST_F(DataStream, BadLengthReadsNothingMore) {
  // Only the four length bytes are sent, so the length check must run before the kind is read; the
  // "xy" sent next must still be in the stream afterwards.
  client.Send(Header(-1, 0).substr(0, 4));
  client.Send("xy");
  auto m = Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "proto.DecodeDataMessage message length must be between 1 and 10485760 len = -1");
  char rest[2];
  EXPECT_EQ(testing_support::RunCo(ctx, utils::ReadFull(*tq, rest)), boost::system::error_code{});
  EXPECT_EQ(std::string(rest, 2), "xy");
}

TEST_F(DataStream, LargestPayloadRoundTrips) {
  proto::TQDataSessionInitMsg m = SignedDataInit("a", "b", 0);
  const std::string json = platform::json::Encode(m);
  // Pads the JSON to exactly the limit: json.size()-1 bytes without the closing brace, 8 for the
  // pad key, 10485760-json.size()-9 fillers and 2 closing bytes add up to 10485760.
  std::string payload = json.substr(0, json.size() - 1);
  payload.append(",\"pad\":\"");
  payload.append(10485760 - json.size() - 9, 'p');
  payload.append("\"}");
  ASSERT_EQ(payload.size(), 10485760u);
  // The send runs on its own thread so the coroutine can drain the socket while the write is still
  // in progress.
  std::thread sender([&] {
    client.Send(Header(10485760, 0));
    client.Send(payload);
  });
  auto frame = testing_support::RunCo(ctx, proto::DecodeDataMessage(*tq));
  sender.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first.size(), 10485760u);
  // An unknown pad key does not stop parsing or validation.
  EXPECT_TRUE(proto::ParseDataSessionInitMsg(frame->first, DataSignKey));
}

TEST_F(DataStream, ShortFrameIsUnexpectedEof) {
  // The header promises 10 bytes, but only 3 arrive before the write side closes.
  client.Send(Header(10, 0) + "abc");
  client.ShutdownWrite();
  EXPECT_TRUE(Read().error().Is(platform::Errc::kUnexpectedEof));
}

}  // namespace
