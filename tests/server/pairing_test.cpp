#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/server/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace server::core;
using testing_support::ManualClock;
using testing_support::SignedInit;

proto::TQSessionInitMsg Quick(std::string id, std::string otherId, int32_t role) {
  auto m = SignedInit(std::move(id), std::move(otherId), role);
  m.QuickMode = true;
  return m;
}

// The pairing table of an engine that is not started, on a clock the test moves.
struct Table {
  Table() : srv(testing_support::MakeEngine()) {
    srv->clock = [this] { return clock.Now(); };
  }
  PairResult Pair(const proto::TQSessionInitMsg& m) {
    return srv->pairClient(m, nullptr, ctx.get_executor());
  }
  std::string Issue() { return srv->issueQuickId().value().Code; }

  boost::asio::io_context ctx;
  ManualClock clock;
  std::unique_ptr<TQServer> srv;
};

void ExpectRefused(const PairResult& r, int32_t code, const std::string& id) {
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Code, code);
  EXPECT_EQ(r.error->Id, id);
  EXPECT_FALSE(r.current);
}

TEST(PairingTable, TwoClientsThatNameEachOtherMatch) {
  Table t;
  auto first = t.Pair(SignedInit("A", "B", 0));
  ASSERT_FALSE(first.error);
  EXPECT_FALSE(first.other);
  EXPECT_EQ(first.clientCount, 1);
  auto second = t.Pair(SignedInit("B", "A", 1));
  ASSERT_FALSE(second.error);
  EXPECT_EQ(second.other, first.current);
  EXPECT_EQ(second.clientCount, 2);
  EXPECT_EQ(second.current->PeerKey, "0-A");
  EXPECT_EQ(first.current->PeerKey, "1-B");
  EXPECT_EQ(first.current->PairedAt, t.clock.Now());

  t.srv->removeClient(second.current);  // takes both records out
  EXPECT_EQ(t.srv->clientCount(), 0u);
  t.srv->removeClient(first.current);  // nothing left to remove
  EXPECT_EQ(t.srv->clientCount(), 0u);
}

TEST(PairingTable, Refusals) {
  Table t;
  ASSERT_FALSE(t.Pair(SignedInit("A", "B", 0)).error);
  ExpectRefused(t.Pair(SignedInit("A", "X", 0)), proto::UninitCodeIdAlreadyExist, "A");
  ASSERT_FALSE(t.Pair(SignedInit("C", "D", 0)).error);
  // Role 1 B naming C while C waits for D: C wants someone else.
  ExpectRefused(t.Pair(SignedInit("B", "C", 1)), proto::UninitCodeIdAlreadyExist, "C");

  t.srv->QuickIdEnabled = false;
  ExpectRefused(t.Pair(Quick("123456", "123456", 1)), proto::UninitCodeQuickIdDisabled, "123456");
  t.srv->QuickIdEnabled = true;
  ExpectRefused(t.Pair(Quick("123456", "654321", 1)), proto::UninitCodeQuickIdInvalid, "123456");
  ExpectRefused(t.Pair(Quick("123456", "123456", 1)), proto::UninitCodeQuickIdExpired, "123456");
  ExpectRefused(t.Pair(Quick("E", "999999", 0)), proto::UninitCodeQuickIdInvalid, "999999");
  // In normal mode an unknown six-digit id is an ordinary id.
  EXPECT_FALSE(t.Pair(SignedInit("F", "999999", 0)).error);
}

TEST(PairingTable, ControllingClientsLearnTheStateOfAQuickId) {
  for (bool quickMode : {false, true}) {
    SCOPED_TRACE(quickMode);
    Table t;
    const std::string used = t.Issue();
    t.srv->consumeQuickId(used);
    auto toUsed = SignedInit("U", used, 0);
    toUsed.QuickMode = quickMode;
    ExpectRefused(t.Pair(toUsed), proto::UninitCodeQuickIdUsed, used);

    const std::string expired = t.Issue();
    t.clock.Advance(121s);
    auto toExpired = SignedInit("X", expired, 0);
    toExpired.QuickMode = quickMode;
    ExpectRefused(t.Pair(toExpired), proto::UninitCodeQuickIdExpired, expired);
    // Reported expired once: the entry is gone now.
    auto again = t.Pair(toExpired);
    if (quickMode) {
      ExpectRefused(again, proto::UninitCodeQuickIdInvalid, expired);
    } else {
      EXPECT_FALSE(again.error);
    }
  }
}

TEST(PairingTable, QuickHolderIsJoinedByTheControllingSide) {
  Table t;
  const std::string code = t.Issue();
  auto holder = t.Pair(Quick(code, code, 1));
  ASSERT_FALSE(holder.error);
  auto controller = t.Pair(Quick("C1", code, 0));
  ASSERT_FALSE(controller.error);
  EXPECT_EQ(controller.other, holder.current);
}

// While a quick pair is being completed (the id not yet marked used), a second controlling client
// naming the same id must not be matched with the same holder.
TEST(PairingTable, AMatchedQuickHolderTakesNoSecondPeer) {
  Table t;
  const std::string code = t.Issue();
  auto holder = t.Pair(Quick(code, code, 1));
  ASSERT_FALSE(t.Pair(Quick("C1", code, 0)).error);
  ExpectRefused(t.Pair(Quick("C2", code, 0)), proto::UninitCodeQuickIdUsed, code);
  ExpectRefused(t.Pair(SignedInit("C3", code, 0)), proto::UninitCodeQuickIdUsed, code);
}

TEST(PairingTable, AHolderArrivingAfterTheControllingSideNeverMeetsIt) {
  Table t;
  const std::string code = t.Issue();
  ASSERT_FALSE(t.Pair(Quick("C1", code, 0)).error);
  auto holder = t.Pair(Quick(code, code, 1));
  ASSERT_FALSE(holder.error);
  EXPECT_FALSE(holder.other);
}

TEST(PairingTable, CleanupRemovesOnlyStaleWaitingRecords) {
  Table t;
  t.srv->PairTimeoutSec = 60;
  ASSERT_FALSE(t.Pair(SignedInit("A", "B", 0)).error);
  ASSERT_FALSE(t.Pair(SignedInit("B", "A", 1)).error);  // matched
  auto waiting = t.Pair(SignedInit("W", "nobody", 0));
  t.clock.Advance(60s);
  EXPECT_EQ(t.srv->cleanupWaitingPairs(t.clock.Now()), 0);  // exactly the timeout: kept
  t.clock.Advance(1ns);
  EXPECT_EQ(t.srv->cleanupWaitingPairs(t.clock.Now()), 1);
  EXPECT_EQ(t.srv->clientCount(), 2u);
  // A removed waiting record is not found by a newcomer; its key is free again.
  EXPECT_FALSE(t.Pair(SignedInit("nobody", "W", 1)).other);
  t.srv->PairTimeoutSec = 0;
  EXPECT_EQ(t.srv->cleanupWaitingPairs(t.clock.Now() + 1h), 0);
}

}  // namespace
