// The relay on loopback as clients see it: registration, acknowledgements, refusals, forwarding,
// clients that move or leave, and traffic that must not stop it.

#include "voiceRelay/core/voice_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>
#include <thread>
#include <vector>

#include "tests/voiceRelay/voice_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Init;
using testing_support::Ping;
using testing_support::Reply;
using testing_support::UdpClient;
using testing_support::Uninit;
using voiceRelay::core::kindAck;
using voiceRelay::core::kindUninit;

using VoiceRelay = testing_support::VoiceRelayTest;

// Each case registers a fresh pair on the same running relay. The role-0 side waits first, then
// the role-1 side pairs, and both get the same ack. The ack's bitrate is the smallest positive
// wish, or the engine's 96000 when no wish is below it; for example, 64000 and 32000 give 32000.
TEST_F(VoiceRelay, PairIsAcknowledgedToBothWithTheBitrateOfTheirWishes) {
  Start();  // engine bitrate 96000
  struct Case {
    const char* name;
    int32_t wishA;
    int32_t wishB;
    int32_t want;
  } cases[] = {
      {"the first side's wish below the engine's", 6000, 0, 6000},
      {"a wish above the engine's has no effect", 512000, 0, 96000},
      {"negative wishes are no wishes", -1, -1, 96000},
      {"the second side's wish", 0, 8000, 8000},
      {"the smaller of two wishes", 64000, 32000, 32000},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids change per case so that pairs from earlier cases cannot meet this one.
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    ++i;
    UdpClient ca, cb;
    ca.SendTo(port, Init(a, b, 0, c.wishA));
    ASSERT_TRUE(log.WaitFor("Audio wait 0-" + a + " for 1-" + b + "\n"));
    cb.SendTo(port, Init(b, a, 1, c.wishB));
    const auto ackB = cb.Recv();
    const auto ackA = ca.Recv();
    ASSERT_TRUE(ackA && ackB);
    // An acknowledgement is kind 1, with every other field empty except audioBitrate.
    const std::string want = R"(TQAU{"kind":1,"id":"","otherId":"","role":0,"os":"","version":0,)"
                             R"("sign":"","audioBitrate":)" +
                             std::to_string(c.want) + R"(,"code":0})";
    EXPECT_EQ(*ackA, want);
    EXPECT_EQ(*ackB, want);
    // The log names the side that just arrived first.
    EXPECT_TRUE(log.WaitFor("Audio paired 1-" + b + " <-> 0-" + a +
                            " bitrate=" + std::to_string(c.want) + "\n"));
    // Each side heard exactly one acknowledgement; the waiting side heard nothing before.
    EXPECT_FALSE(ca.Recv(20ms));
    EXPECT_FALSE(cb.Recv(20ms));
  }
}

TEST_F(VoiceRelay, ForwardsEveryDatagramByteExactBothWays) {
  Start();
  UdpClient a, b;
  Pair(a, "A", b, "B");
  // A constant seed makes the random payloads the same on every run.
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s)
      ch = static_cast<char>(rng());
    return s;
  };
  const std::vector<std::string> payloads = {
      "x",          std::string("\0\0\0", 3),
      "TQAU1",  // five bytes starting with the magic are audio
      random(160),  random(1200),
      random(4096),
  };
  // Each payload goes from A to B and back, byte for byte, NULs included.
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.size());
    a.SendTo(port, p);
    EXPECT_EQ(b.Recv(), p);
    b.SendTo(port, p);
    EXPECT_EQ(a.Recv(), p);
  }
  // A longer datagram is cut to the receive buffer.
  const std::string big = random(5000);
  a.SendTo(port, big);
  // Only the first 4096 bytes of the 5000-byte datagram are forwarded.
  EXPECT_EQ(b.Recv(), big.substr(0, 4096));

  // A burst keeps its order and loses nothing.
  for (int i = 0; i < 200; ++i)
    a.SendTo(port, "seq" + std::to_string(i));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(b.Recv(), "seq" + std::to_string(i));
  EXPECT_EQ(log.Count("Audio forward error"), 0u);
}

TEST_F(VoiceRelay, AudioFromStrangersOrWaitingClientsIsDroppedSilently) {
  Start();
  UdpClient waiting, stranger, a, b;
  waiting.SendTo(port, Init("W", "nobody", 0));
  ASSERT_TRUE(log.WaitFor("Audio wait 0-W for 1-nobody"));
  Pair(a, "A", b, "B");
  // The line count is taken after pairing, so only lines caused by the two stray datagrams would
  // add to it.
  const size_t lines = log.Lines().size();
  waiting.SendTo(port, "from a waiting client");
  stranger.SendTo(port, "from a stranger");
  // Sync makes the relay handle both datagrams before the checks and adds exactly one log line.
  Sync();
  EXPECT_FALSE(a.Recv(20ms));
  EXPECT_FALSE(b.Recv(20ms));
  EXPECT_FALSE(waiting.Recv(20ms));
  EXPECT_EQ(log.Lines().size(), lines + 1);  // the Sync line only
}

TEST_F(VoiceRelay, InvalidControlDatagramsAreRefusedOrIgnored) {
  Start();
  // Changes the first signature character to another hex digit so that the signature no longer
  // matches.
  auto badSign = testing_support::SignedMsg(0, "X", "Y", 0);
  badSign.Sign[0] = badSign.Sign[0] == 'a' ? 'b' : 'a';
  auto upperSign = testing_support::SignedMsg(0, "X", "Y", 0);
  // An upper-case copy of a correct signature is refused in the table below, so the signature
  // comparison depends on case.
  for (auto& ch : upperSign.Sign)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Role 2 is signed correctly but lies outside 0 and 1.
  auto role2 = testing_support::SignedMsg(0, "X", "Y", 2);
  auto noOs = testing_support::SignedMsg(0, "X", "Y", 0);
  // The OS is cleared and the message signed again, so only the empty OS makes it invalid.
  noOs.OS.clear();
  noOs.Sign = noOs.MakeSign(proto::DataSignKey);
  // Signed with a key other than proto::DataSignKey.
  auto otherKey = testing_support::SignedMsg(0, "X", "Y", 0, 0, "aaaaaaaaaaaaaaaaaaaa");

  struct Case {
    const char* name;
    std::string datagram;
    std::string wantLog;  // empty: no line at all
    int32_t wantCode;     // -1: no reply
  } cases[] = {
      {"empty object", "TQAU{}", "Audio init invalid addr=ADDR id=\n", 1},
      {"null", "TQAU null", "Audio init invalid addr=ADDR id=\n", 1},
      {"bad signature", testing_support::Datagram(badSign), "Audio init invalid addr=ADDR id=X\n",
       1},
      {"signature in capitals", testing_support::Datagram(upperSign),
       "Audio init invalid addr=ADDR id=X\n", 1},
      {"role out of range", testing_support::Datagram(role2), "Audio init invalid addr=ADDR id=X\n",
       1},
      {"no os", testing_support::Datagram(noOs), "Audio init invalid addr=ADDR id=X\n", 1},
      {"signed with another key", testing_support::Datagram(otherKey),
       "Audio init invalid addr=ADDR id=X\n", 1},
      {"malformed JSON", "TQAU{\"kind\":0,", "Audio control parse error addr=ADDR err=", -1},
      {"not an object", "TQAU[1,2]", "Audio control parse error addr=ADDR err=", -1},
      {"wrong type", R"(TQAU{"kind":"0"})", "Audio control parse error addr=ADDR err=", -1},
      {"fraction", R"(TQAU{"kind":0.5})", "Audio control parse error addr=ADDR err=", -1},
      {"invalid ping", R"(TQAU{"kind":2,"id":"P"})", "Audio ping invalid addr=ADDR id=P\n", -1},
      {"invalid uninit", R"(TQAU{"kind":100,"id":"U"})", "Audio uninit invalid addr=ADDR id=U\n",
       -1},
      {"acknowledgement from a client", R"(TQAU{"kind":1})", "", -1},
      {"unknown kind", R"(TQAU{"kind":7})", "", -1},
      {"valid ping of an unknown client", Ping("ghost", "Y", 0), "", -1},
      {"valid uninit of an unknown client", Uninit("ghost", "Y", 0), "", -1},
  };
  // Each datagram comes from a fresh client address, and Sync makes the line count exact: the Sync
  // line plus at most one line about the datagram.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpClient u;
    const size_t before = log.Lines().size();
    u.SendTo(port, c.datagram);
    Sync();
    const auto lines = log.Lines();
    if (c.wantLog.empty()) {
      EXPECT_EQ(lines.size(), before + 1);  // the Sync line only
    } else {
      ASSERT_EQ(lines.size(), before + 2);
      std::string want = c.wantLog;
      // ADDR is replaced by the sender's address text, which depends on its ephemeral port.
      want.replace(want.find("ADDR"), 4, u.Addr());
      // rfind at position 0 tests for a prefix, so parse-error lines may carry any text after
      // "err=".
      EXPECT_EQ(lines[before].rfind(want, 0), 0u) << lines[before];
    }
    // A refusal is waited for for up to 5 s; where no reply is expected, 20 ms of silence is
    // enough.
    const auto reply = u.Recv(c.wantCode < 0 ? 20ms : 5000ms);
    if (c.wantCode < 0) {
      EXPECT_FALSE(reply);
    } else {
      ASSERT_TRUE(reply);
      // A refusal is kind 100, uninit, with code 1 and every other field empty.
      EXPECT_EQ(*reply, R"(TQAU{"kind":100,"id":"","otherId":"","role":0,"os":"","version":0,)"
                        R"("sign":"","audioBitrate":0,"code":1})");
    }
  }
  // None of the datagrams in the table registered anyone.
  EXPECT_EQ(srv->clientCount(), std::make_pair(size_t{0}, size_t{0}));
}

TEST_F(VoiceRelay, AnInitWithoutRoleIsRoleZero) {
  Start();
  auto m = testing_support::SignedMsg(0, "A", "B", 0);
  std::string json = platform::json::Encode(m);
  // Removes the nine characters "role":0, from the signed JSON; the signature still holds because
  // role 0 is what was signed.
  json.erase(json.find(R"("role":0,)"), 9);
  UdpClient u;
  u.SendTo(port, "TQAU" + json);
  EXPECT_TRUE(log.WaitFor("Audio wait 0-A for 1-B\n"));
}

TEST_F(VoiceRelay, AFullTableRefusesNewcomersButNotAClientRegisteringAgain) {
  Start({.connNumLimit = 3});
  UdpClient c1, c2, c3, c4;
  c1.SendTo(port, Init("c1", "x1", 0));
  c2.SendTo(port, Init("c2", "x2", 0));
  c3.SendTo(port, Init("c3", "x3", 0));
  c4.SendTo(port, Init("c4", "x4", 0));
  // The fourth newcomer is refused with uninit code 1 and is not stored.
  const auto refusal = Reply(c4.Recv());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Kind, kindUninit);
  EXPECT_EQ(refusal->Code, 1);
  EXPECT_TRUE(log.WaitFor("Audio init rejected id=c4: too many clients 3\n"));
  EXPECT_FALSE(srv->clientSnapshot("0-c4"));

  c2.SendTo(port, Init("c2", "x2", 0));  // replaces its own record
  // A second wait line for c2 shows its repeat registration was taken in spite of the full table,
  // and it gets no reply.
  EXPECT_TRUE(log.WaitForCount("Audio wait 0-c2 for 1-x2", 2));
  EXPECT_FALSE(c2.Recv(20ms));
  // The table's last place also goes to the peer of a waiting client, which pairs.
  c1.SendTo(port, Uninit("c1", "x1", 0));
  UdpClient x3;
  x3.SendTo(port, Init("x3", "c3", 1));
  EXPECT_EQ(Reply(x3.Recv())->Kind, kindAck);
  EXPECT_EQ(Reply(c3.Recv())->Kind, kindAck);
  // The table holds c2, still waiting, and the c3 and x3 pair.
  EXPECT_EQ(srv->clientCount(), std::make_pair(size_t{3}, size_t{3}));
}

// B names C as its peer, but C waits for D. B is refused with uninit code 2, while C stays waiting
// and is not told.
TEST_F(VoiceRelay, APeerThatWantsSomeoneElseIsAConflict) {
  Start();
  UdpClient c, b;
  c.SendTo(port, Init("C", "D", 0));
  ASSERT_TRUE(log.WaitFor("Audio wait 0-C for 1-D"));
  b.SendTo(port, Init("B", "C", 1));
  const auto refusal = Reply(b.Recv());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Kind, kindUninit);
  EXPECT_EQ(refusal->Code, 2);
  EXPECT_TRUE(log.WaitFor("Audio init conflict id=B other=C\n"));
  EXPECT_FALSE(srv->clientSnapshot("1-B"));
  EXPECT_EQ(srv->clientSnapshot("0-C")->PeerKey, "");
  EXPECT_FALSE(c.Recv(20ms));
}

// A's ping from a new address moves its record there and refreshes LastSeen. B's audio then goes
// to the new address, and the old address no longer counts as a sender.
TEST_F(VoiceRelay, APingFromANewAddressMovesTheRegistrationAndThePeersAudioFollows) {
  Start();
  UdpClient a, b, moved;
  Pair(a, "A", b, "B");
  const auto t0 = clk.Now();
  clk.Advance(2s);
  moved.SendTo(port, Ping("A", "B", 0));
  Sync();
  const auto snap = srv->clientSnapshot("0-A");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->AddrText, moved.Addr());
  EXPECT_EQ(snap->LastSeen, t0 + 2s);
  EXPECT_EQ(snap->PeerKey, "1-B");  // still paired; nobody is told
  EXPECT_EQ(srv->clientCount(), std::make_pair(size_t{2}, size_t{2}));

  b.SendTo(port, "to A");
  EXPECT_EQ(moved.Recv(), "to A");
  EXPECT_FALSE(a.Recv(20ms));
  moved.SendTo(port, "from A");
  EXPECT_EQ(b.Recv(), "from A");
  a.SendTo(port, "from the old address");  // no registration there any more
  Sync();
  EXPECT_FALSE(b.Recv(20ms));

  // An uninit from another address than the registration's is ignored.
  a.SendTo(port, Uninit("A", "B", 0));
  Sync();
  // The absence of an uninit line, with A still registered, shows the uninit from the old address
  // was dropped.
  EXPECT_EQ(log.Count("Audio uninit A"), 0u);
  EXPECT_TRUE(srv->clientSnapshot("0-A"));
}

TEST_F(VoiceRelay, DatagramsArrivingTogetherAreHandledInTheirOrder) {
  Start();
  UdpClient a, b, moved;
  Pair(a, "A", b, "B");
  // Sent back to back, these reach the relay in one go: each is handled before the next.
  for (int i = 0; i < 5; ++i)
    b.SendTo(port, "before " + std::to_string(i));
  moved.SendTo(port, Ping("A", "B", 0));
  for (int i = 0; i < 5; ++i)
    b.SendTo(port, "after " + std::to_string(i));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(a.Recv(), "before " + std::to_string(i));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(moved.Recv(), "after " + std::to_string(i));
  // Nothing sent after the ping went to A's old address.
  EXPECT_FALSE(a.Recv(20ms));
}

// A's ping claiming O's address removes O's record, so an address belongs to one client; the count
// stays at A and B.
TEST_F(VoiceRelay, APingOntoAnotherClientsAddressRemovesThatClient) {
  Start();
  UdpClient a, b, other;
  Pair(a, "A", b, "B");
  other.SendTo(port, Init("O", "P", 0));
  ASSERT_TRUE(log.WaitFor("Audio wait 0-O for 1-P"));
  other.SendTo(port, Ping("A", "B", 0));  // A now sends from O's address
  Sync();
  EXPECT_FALSE(srv->clientSnapshot("0-O"));
  EXPECT_EQ(srv->clientSnapshot("0-A")->AddrText, other.Addr());
  EXPECT_EQ(srv->clientCount(), std::make_pair(size_t{2}, size_t{2}));
}

TEST_F(VoiceRelay, AnInitFromARegisteredAddressReplacesThatRegistration) {
  Start();
  UdpClient a, b;
  Pair(a, "A", b, "B");
  // Registering N from A's address drops A and sends B back to waiting with an empty PeerKey.
  a.SendTo(port, Init("N", "M", 0));  // a new client on A's address
  ASSERT_TRUE(log.WaitFor("Audio wait 0-N for 1-M"));
  EXPECT_FALSE(srv->clientSnapshot("0-A"));
  const auto peer = srv->clientSnapshot("1-B");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->PeerKey, "");  // back to waiting
  b.SendTo(port, "to nobody");
  Sync();
  EXPECT_FALSE(a.Recv(20ms));
}

TEST_F(VoiceRelay, AnUninitReturnsThePeerToWaitingAndANewInitPairsThemAgain) {
  Start();
  UdpClient a, b;
  Pair(a, "A", b, "B");
  // The clock moves so that the peer's new WaitingAt can be told apart from the pairing time.
  clk.Advance(3s);
  a.SendTo(port, Uninit("A", "B", 0));
  ASSERT_TRUE(log.WaitFor("Audio uninit A\n"));
  EXPECT_FALSE(srv->clientSnapshot("0-A"));
  const auto peer = srv->clientSnapshot("1-B");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->PeerKey, "");
  // The peer's pairing time is reset to the empty TimePoint.
  EXPECT_EQ(peer->PairedAt, voiceRelay::core::TimePoint{});
  EXPECT_EQ(peer->WaitingAt, clk.Now());
  EXPECT_FALSE(b.Recv(20ms));  // the peer is not told
  b.SendTo(port, "to nobody");
  Sync();
  EXPECT_FALSE(a.Recv(20ms));

  // A registers again wishing for 24000. B is already waiting, so both are acked at once and
  // forwarding resumes.
  a.SendTo(port, Init("A", "B", 0, 24000));
  EXPECT_EQ(Reply(a.Recv())->AudioBitrate, 24000);
  EXPECT_EQ(Reply(b.Recv())->Kind, kindAck);
  EXPECT_TRUE(log.WaitFor("Audio paired 0-A <-> 1-B bitrate=24000\n"));
  b.SendTo(port, "again");
  EXPECT_EQ(a.Recv(), "again");
}

TEST_F(VoiceRelay, IPv6AndIPv4ClientsAreKeyedByTheirOwnText) {
  Start();
  // v6 is built with true and v4 with the default; each is keyed by its own address text.
  UdpClient v6(true), v4;
  v6.SendTo(port, "TQAU{}");
  EXPECT_TRUE(log.WaitFor("Audio init invalid addr=" + v6.Addr() + " id=\n"));
  // An invalid init from the IPv6 address still gets its refusal back.
  EXPECT_TRUE(v6.Recv());
  Pair(v6, "six", v4, "four");
  EXPECT_EQ(srv->clientSnapshot("0-six")->AddrText, v6.Addr());
  EXPECT_EQ(srv->clientSnapshot("1-four")->AddrText, v4.Addr());
  v6.SendTo(port, "over six");
  EXPECT_EQ(v4.Recv(), "over six");
  v4.SendTo(port, "over four");
  EXPECT_EQ(v6.Recv(), "over four");
}

TEST_F(VoiceRelay, RandomDatagramsFromManyAddressesNeverStopTheReadLoop) {
  // The cleanup task sweeps all along, on its own thread, while the traffic goes on.
  Start({.connNumLimit = 60, .pairTimeoutSec = 1, .cleanupInterval = 1ms});
  std::mt19937 rng(42);
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < 24; ++i)
    clients.push_back(std::make_unique<UdpClient>(i % 4 == 0));
  const std::vector<std::string> prefixes = {"", "TQAU", "TQAU{", R"(TQAU{"kind":)",
                                             R"(TQAU{"kind":0,"id":)"};
  for (int i = 0; i < 3000; ++i) {
    auto& c = *clients[rng() % clients.size()];
    std::string d = prefixes[rng() % prefixes.size()];
    // One datagram in six gets up to 6000 random bytes after its prefix and the rest get fewer
    // than 64, so both oversize and short datagrams occur.
    const size_t n = rng() % 6 == 0 ? rng() % 6000 : rng() % 64;
    for (size_t k = 0; k < n; ++k)
      d.push_back(static_cast<char>(rng()));
    if (i % 10 == 0) {
      // Genuine registrations, pings and uninits under random ids keep the table busy.
      const std::string id = std::to_string(rng() % 40), other = std::to_string(rng() % 40);
      const int32_t role = static_cast<int32_t>(rng() % 2);
      const int kind = static_cast<int>(rng() % 3);
      d = kind == 0   ? Init(id, other, role)
          : kind == 1 ? Ping(id, other, role)
                      : Uninit(id, other, role);
    }
    // The manual clock moves 100 ms on every seventh datagram, about 43 s over the loop, so many
    // clients pass the 1 s pair timeout.
    if (i % 7 == 0) clk.Advance(100ms);
    c.SendTo(port, d);
    // Let the relay keep up: the point is what it does with each datagram, not overload.
    if (i % 50 == 0) Sync();
  }
  // Every size up to past the receive buffer, as audio and behind the magic.
  for (size_t n = 0; n <= 4200; ++n) {
    std::string d(n, '\0');
    for (auto& ch : d)
      ch = static_cast<char>(rng());
    // Even sizes begin with as much of the magic as fits: size 2 gets "TQ", and size 6 and up gets
    // the whole "TQAU".
    if (n % 2 == 0) d.replace(0, std::min<size_t>(4, n), std::string_view("TQAU").substr(0, n));
    clients[n % clients.size()]->SendTo(port, d);
    if (n % 50 == 0) Sync();
  }
  Sync();
  // None of these failure lines may appear.
  EXPECT_EQ(log.Count("process panic error"), 0u);
  EXPECT_EQ(log.Count("Audio server read error"), 0u);
  EXPECT_EQ(log.Count("Engine task failed"), 0u);
  // And it still does its job.
  UdpClient a, b;
  Pair(a, "fresh-a", b, "fresh-b");
  a.SendTo(port, "still here");
  EXPECT_EQ(b.Recv(), "still here");
}

TEST_F(VoiceRelay, StopLeavesTheClientsUntoldAndStartIsIdempotent) {
  Start();
  // A falsy result means no error.
  EXPECT_FALSE(srv->Start());  // already running: nothing happens
  UdpClient a, b;
  Pair(a, "A", b, "B");
  srv->Stop();
  EXPECT_TRUE(log.WaitFor("Audio server stopped\n"));
  // Stop sends nothing to registered clients and leaves the table as it was.
  EXPECT_FALSE(a.Recv(50ms));
  EXPECT_FALSE(b.Recv(50ms));
  EXPECT_EQ(srv->clientCount(), std::make_pair(size_t{2}, size_t{2}));
  srv->Stop();  // nothing more
  EXPECT_EQ(log.Count("Audio server stopped"), 1u);
  EXPECT_TRUE(srv->Start());  // a stopped engine does not start again
}

TEST_F(VoiceRelay, StopDuringAFloodEndsCleanly) {
  // Stop closes the socket on the read loop's own thread while datagrams keep coming; the flood
  // is bounded, so a stop that waited for it would still end.
  Start();
  UdpClient a, b;
  Pair(a, "A", b, "B");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const auto end = std::chrono::steady_clock::now() + 3s;
    // The loop ends on Stop's done flag, after 100000 bursts, or after 3 s, whichever comes first.
    for (int i = 0; i < 100'000 && !done && std::chrono::steady_clock::now() < end; ++i)
      a.SendBurst(port, "flood", 64);
  });
  // Waits for one forwarded datagram so that Stop happens while forwarding is under way.
  const bool forwarding = b.Recv().has_value();
  srv->Stop();
  done = true;
  flood.join();
  EXPECT_TRUE(forwarding);
  EXPECT_EQ(log.Count("Audio server stopped\n"), 1u);
  EXPECT_EQ(log.Count("Audio server read error"), 0u);
}

TEST(VoiceRelayStart, ATakenPortFailsAndLeavesTheEngineCreated) {
  testing_support::CaptureLog log;
  // Port 0 takes a free port; the second engine then asks for that same port explicitly.
  auto first = voiceRelay::core::NewServer(0, 100, 30, 96000);
  ASSERT_FALSE(first->Start());
  auto second = voiceRelay::core::NewServer(first->ListenPort(), 100, 30, 96000);
  const auto err = second->Start();
  ASSERT_TRUE(err);
  // The error names the port and the system's address-in-use message.
  EXPECT_EQ(err.Message(),
            "listen udp :" + std::to_string(first->ListenPort()) + ": Address already in use");
  second->Stop();  // not running: nothing logged
  first->Stop();
  // Only the first engine, the one that ran, logs a stop.
  EXPECT_EQ(log.Count("Audio server stopped"), 1u);
}

}  // namespace
