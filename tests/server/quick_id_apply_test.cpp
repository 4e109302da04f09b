/*
 * Sends quick-id apply requests to a started engine over TCP and checks the single control reply.
 * ApplyFrame builds a request signed with the control key or given a 40-character wrong signature.
 * Ask opens a connection, sends one frame, reads one reply and expects the server to close.
 * Successful replies are kind 201 with a six-digit code, a 120-second TTL and a signature;
 * refusals are kind 299 with a numeric code and a message.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "proto/sign.hpp"
#include "tests/server/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::CaptureLog;
using testing_support::Client;
using testing_support::RawFrame;
using testing_support::ReadControl;

std::string ApplyFrame(int32_t role, int64_t nonce, bool goodSign = true) {
  proto::TQQuickIdApplyMsg m{proto::MsgKindQuickIdApply, role, "android", 3, nonce, ""};
  // The signature is computed while Sign is still empty, then stored in it.
  m.Sign = goodSign ? m.MakeSign(proto::ControlSignKey) : std::string(40, 'a');
  return RawFrame(platform::json::Encode(m));
}

class QuickIdApply : public ::testing::Test {
 protected:
  void Start(testing_support::EngineOptions o = {}) {
    srv = testing_support::MakeEngine(o);
    ASSERT_FALSE(srv->Start());
  }
  void TearDown() override {
    if (srv) srv->Stop();
  }
  // Sends one request and returns the one answer; the server then closes the connection.
  boost::json::object Ask(const std::string& frame) {
    Client c(srv->ListenPort());
    c.Send(frame);
    auto resp = ReadControl(c);
    EXPECT_TRUE(resp.has_value());
    EXPECT_TRUE(c.WaitClosed());
    return resp.value_or(boost::json::object{});
  }

  CaptureLog log;
  std::unique_ptr<server::core::TQServer> srv;
};

TEST_F(QuickIdApply, SignedRequestGetsASignedQuickId) {
  Start({.verbose = true});
  const int64_t before = std::time(nullptr);
  auto resp = Ask(ApplyFrame(1, 99));
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(resp.at("kind").as_int64(), 201);
  const std::string code(resp.at("quickId").as_string());
  EXPECT_TRUE(server::core::isQuickIdCode(code, 6)) << code;
  EXPECT_EQ(resp.at("ttlSec").as_int64(), 120);
  const int64_t expireAt = resp.at("expireAt").as_int64();
  // expireAt is in Unix seconds; bounding it by the wall-clock reads before and after the request
  // allows for the second changing in between.
  EXPECT_GE(expireAt, before + 120);
  EXPECT_LE(expireAt, after + 120);
  // Rebuilding the reply with an empty sign and signing it must reproduce the sent signature.
  proto::TQQuickIdApplyResp check{201, code, 120, expireAt, ""};
  EXPECT_EQ(resp.at("sign").as_string(), check.MakeSign(proto::ControlSignKey));
  // The issued code is held as active in the registry.
  EXPECT_EQ(srv->quickIdStatus(code), server::core::quickIdStatusActive);
  EXPECT_TRUE(log.WaitFor("Quick id issued Q" + code + " ttl=120s"));

  // Another request, another id; role 0 is served alike.
  auto second = Ask(ApplyFrame(0, 99));
  EXPECT_NE(std::string(second.at("quickId").as_string()), code);
}

TEST_F(QuickIdApply, QuietOutsideVerboseMode) {
  Start();
  auto resp = Ask(ApplyFrame(1, 1));
  EXPECT_EQ(resp.at("kind").as_int64(), 201);
  EXPECT_EQ(log.Count("Quick id issued"), 0u);
}

TEST_F(QuickIdApply, BadRequestsGetCodeTwoAndIssueNothing) {
  Start();
  // Three refusals: a bad signature, role 2 with a made-up sign, and a non-integer nonce; each
  // gets code 2 and its own parse-failed log line.
  for (const std::string& frame :
       {ApplyFrame(1, 5, false), RawFrame(R"({"kind":200,"role":2,"os":"x","sign":"y"})"),
        RawFrame(R"({"kind":200,"nonce":1.5})")}) {
    auto resp = Ask(frame);
    EXPECT_EQ(resp.at("kind").as_int64(), 299);
    EXPECT_EQ(resp.at("code").as_int64(), 2);
    EXPECT_EQ(resp.at("message").as_string(), "invalid request");
  }
  // None of the refused requests issued an id.
  EXPECT_EQ(srv->quickIdCount(), 0u);
  EXPECT_TRUE(log.WaitForCount("Quick id apply parse failed addr: 127.0.0.1:", 3));
}

TEST_F(QuickIdApply, DisabledGetsCodeOneWithoutALogLine) {
  Start({.quickIds = false});
  auto resp = Ask(ApplyFrame(1, 5));
  EXPECT_EQ(resp.at("kind").as_int64(), 299);
  EXPECT_EQ(resp.at("code").as_int64(), 1);
  EXPECT_EQ(resp.at("message").as_string(), "quick id disabled");
  for (const auto& line : log.Lines())
    EXPECT_EQ(line.find("Quick id"), std::string::npos) << line;
}

TEST_F(QuickIdApply, FullRegistryGetsServerBusy) {
  Start({.connNumLimit = 20});  // capacity 128
  // Fills the registry directly, so the request over the wire meets a full registry and gets code
  // 4.
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(srv->issueQuickId());
  auto resp = Ask(ApplyFrame(1, 5));
  EXPECT_EQ(resp.at("code").as_int64(), 4);
  EXPECT_EQ(resp.at("message").as_string(), "server busy");
  EXPECT_TRUE(log.WaitFor("Quick id apply failed addr: 127.0.0.1:"));
  EXPECT_TRUE(log.WaitFor("error: quick id capacity reached"));
}

}  // namespace
