/*
 * Unit tests of the quick-id registry on an engine that is never started. Registry swaps in a
 * manual clock and a random source that replays chosen draws, so each test picks the codes issued
 * and when they expire. The tests pin zero-padded six-digit codes and the active, expired, used
 * and missing states at their exact time boundaries. They also cover the capacity and retry
 * limits, the refusal of codes held by paired clients, and the log forms of session ids.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/core/server.hpp"
#include "tests/server/engine_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace server::core;
using testing_support::ManualClock;
using testing_support::SignedInit;

// A registry on a clock the test moves, with draws the test chooses.
struct Registry {
  // connNumLimit is the first EngineOptions field and sets the registry capacity.
  explicit Registry(int32_t connNumLimit = 100) : srv(testing_support::MakeEngine({connNumLimit})) {
    srv->QuickIdTTL = 120s;
    srv->clock = [this] { return clock.Now(); };
    // Codes are drawn below 1000000; the set draws are replayed in a cycle, and 424242 is returned
    // when none are set.
    srv->randomBelow = [this](uint32_t bound) -> platform::Result<uint32_t> {
      EXPECT_EQ(bound, 1000000u);
      return draws.empty() ? 424242u : draws[drawn++ % draws.size()];
    };
  }
  ManualClock clock;
  std::vector<uint32_t> draws;
  size_t drawn = 0;
  std::unique_ptr<TQServer> srv;
};

TEST(QuickIdRegistry, IssuesSixDigitsWithLeadingZeros) {
  Registry r;
  r.draws = {123};
  auto issued = r.srv->issueQuickId();
  ASSERT_TRUE(issued);
  // A draw of 123 is padded to six digits.
  EXPECT_EQ(issued->Code, "000123");
  EXPECT_EQ(issued->ExpiresAt, r.clock.Now() + 120s);
  EXPECT_EQ(r.srv->quickIdStatus("000123"), quickIdStatusActive);
  // Lookups need the exact six-digit text.
  EXPECT_EQ(r.srv->quickIdStatus("123"), quickIdStatusMissing);
}

TEST(QuickIdRegistry, ActiveAtExactlyTheExpiryThenExpiredOnceThenMissing) {
  Registry r;
  r.draws = {1};
  const std::string code = r.srv->issueQuickId()->Code;
  r.clock.Advance(120s);
  auto [expiry, found] = r.srv->getQuickIdExpireAt(code);
  EXPECT_TRUE(found);
  // Expiry is issue time plus 120 s, and the code still counts as active at that instant.
  EXPECT_EQ(expiry, r.clock.Now());
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusActive);
  r.clock.Advance(1ns);
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusExpired);
  // The first status read after expiry reports expired and removes the entry, so the next read
  // finds nothing.
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusMissing);
  EXPECT_FALSE(r.srv->isQuickIdActive(code));
}

TEST(QuickIdRegistry, UsedIdReportsUsedUntilItsGraceEndsAndIsNotReissued) {
  Registry r;
  r.draws = {777777};
  const std::string code = r.srv->issueQuickId()->Code;
  r.clock.Advance(10s);
  // Used at 10 s, so the grace period ends 120 s later, at 130 s.
  r.srv->consumeQuickId(code);
  EXPECT_FALSE(r.srv->isQuickIdActive(code));
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusUsed);

  r.srv->QuickIdMaxTries = 1;  // the only draw is the used code
  auto again = r.srv->issueQuickId();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "quick id busy");

  r.clock.Advance(120s);  // exactly UsedUntil: still used
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusUsed);
  EXPECT_FALSE(r.srv->isQuickIdActive(code));
  r.clock.Advance(1ns);
  EXPECT_EQ(r.srv->quickIdStatus(code), quickIdStatusMissing);
  ASSERT_TRUE(r.srv->issueQuickId());  // gone: the digits may be issued again
}

TEST(QuickIdRegistry, FullRegistryOfStaleEntriesStillIssues) {
  Registry r(20);  // capacity 128
  r.draws.clear();
  // Draws 0 to 127 give 128 distinct codes that fill the capacity.
  for (uint32_t i = 0; i < 128; ++i)
    r.draws.push_back(i);
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(r.srv->issueQuickId());
  r.draws = {500000};
  r.drawn = 0;
  // A new distinct code is refused while every entry is live.
  auto full = r.srv->issueQuickId();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "quick id capacity reached");
  // After 121 s all 128 entries are expired; issuing drops them and leaves only the new code.
  r.clock.Advance(121s);
  auto issued = r.srv->issueQuickId();
  ASSERT_TRUE(issued);
  EXPECT_EQ(r.srv->quickIdCount(), 1u);
}

TEST(QuickIdRegistry, CapacityFollowsTheConnectionLimit) {
  // Capacity is four times the limit, kept between 128 and 8192: 33 gives 132, 1000 gives 4000,
  // and negative limits give the floor.
  const std::pair<int32_t, int> cases[] = {{0, 128},  {-5, 128},    {20, 128},    {32, 128},
                                           {33, 132}, {1000, 4000}, {2048, 8192}, {10000, 8192}};
  for (const auto& [limit, want] : cases) {
    SCOPED_TRACE(limit);
    Registry r(limit);
    EXPECT_EQ(r.srv->quickIdCapacity(), want);
  }
}

TEST(QuickIdRegistry, CodeOfARegisteredClientIsNotIssued) {
  Registry r;
  boost::asio::io_context ctx;
  for (int32_t role : {0, 1}) {
    SCOPED_TRACE(role);
    const std::string id = role == 0 ? "111111" : "222222";
    auto pr = r.srv->pairClient(SignedInit(id, "someone", role), nullptr, ctx.get_executor());
    ASSERT_FALSE(pr.error);
    // With one try, a draw equal to the registered id fails.
    r.srv->QuickIdMaxTries = 1;
    r.draws = {static_cast<uint32_t>(std::stoul(id))};
    r.drawn = 0;
    auto issued = r.srv->issueQuickId();
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Message(), "quick id busy");
    r.srv->QuickIdMaxTries = 2;
    // With two tries, the second draw (5 or 6) is issued instead.
    r.draws = {static_cast<uint32_t>(std::stoul(id)), static_cast<uint32_t>(5 + role)};
    r.drawn = 0;
    auto next = r.srv->issueQuickId();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Code, role == 0 ? "000005" : "000006");
    // Removes the record so the next role starts with an empty table.
    r.srv->removeClient(pr.current);
  }
}

TEST(QuickIdRegistry, DisabledAnswersNothing) {
  Registry r;
  r.srv->QuickIdEnabled = false;
  auto issued = r.srv->issueQuickId();
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "quick id disabled");
  EXPECT_EQ(r.srv->quickIdStatus("123456"), quickIdStatusMissing);
  EXPECT_FALSE(r.srv->isQuickIdActive("123456"));
}

TEST(QuickIdRegistry, RandomSourceFailureIsReturned) {
  Registry r;
  r.srv->randomBelow = [](uint32_t) -> platform::Result<uint32_t> {
    return platform::Error::Invalid("entropy gone");
  };
  auto issued = r.srv->issueQuickId();
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "entropy gone");
}

TEST(QuickIdRegistry, ConsumedOnlyForQuickRoleOneMessages) {
  Registry r;
  r.draws = {10, 20};
  const std::string a = r.srv->issueQuickId()->Code;
  const std::string b = r.srv->issueQuickId()->Code;
  auto holder = SignedInit(a, a, 1);
  holder.QuickMode = true;
  auto controller = SignedInit(b, b, 0);
  controller.QuickMode = true;
  // A controller without a holder consumes nothing, not even its own code.
  r.srv->consumeQuickIdIfNeeded(&controller, nullptr);
  EXPECT_EQ(r.srv->quickIdStatus(b), quickIdStatusActive);
  // With a holder in quick mode and role 1, the holder's code becomes used.
  r.srv->consumeQuickIdIfNeeded(&controller, &holder);
  EXPECT_EQ(r.srv->quickIdStatus(a), quickIdStatusUsed);
}

TEST(QuickIdRegistry, PeriodicCleanupRemovesStaleEntries) {
  Registry r;
  r.draws = {1, 2};
  const std::string used = r.srv->issueQuickId()->Code;
  r.srv->issueQuickId();
  r.clock.Advance(60s);
  r.srv->consumeQuickId(used);
  r.clock.Advance(61s);  // the unused one is past its expiry, the used one still in its grace
  // At 121 s the unused code is past its 120 s expiry, while the used one stays until 180 s; only
  // the unused one is removed.
  EXPECT_EQ(r.srv->cleanupQuickIds(), 1);
  EXPECT_EQ(r.srv->quickIdStatus(used), quickIdStatusUsed);
}

TEST(QuickIdLogForms, QuickModeShowsSixDigitIdsWithQ) {
  Registry r;
  proto::TQSessionInitMsg quick;
  quick.QuickMode = true;
  proto::TQSessionInitMsg normal;
  EXPECT_EQ(sessionLogMode({}), "normal");
  EXPECT_EQ(sessionLogMode({&normal, nullptr}), "normal");
  EXPECT_EQ(sessionLogMode({&normal, &quick}), "quick");
  // Q is added only in quick mode and only for ids of six digits.
  EXPECT_EQ(r.srv->sessionLogId("004217", {&quick}), "Q004217");
  EXPECT_EQ(r.srv->sessionLogId("04217", {&quick}), "04217");
  EXPECT_EQ(r.srv->sessionLogId("00421a", {&quick}), "00421a");
  EXPECT_EQ(r.srv->sessionLogId("004217", {&normal}), "004217");
  // A required length of 0 matches no code.
  EXPECT_FALSE(isQuickIdCode("123456", 0));
}

}  // namespace
