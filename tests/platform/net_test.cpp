/*
 * Tests the networking helpers: address text, a listener that caps how many accepted connections
 * are held at once, a closable channel whose sleeps end early, and a wait group. CapFixture runs
 * one accept coroutine on a single-thread IoPool and keeps the accepted connections in a vector
 * used only on that thread. The test thread follows progress through the atomic counter, and at
 * the end through the promise set when Accept fails.
 */
#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.hpp"
#include "tests/support/support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::Client;

// IPv4-mapped IPv6 addresses print as plain IPv4, while other IPv6 addresses go in brackets before
// the port.
TEST(AddrString, HostAndPortAsLogged) {
  EXPECT_EQ(platform::AddrString(asio::ip::make_address("10.1.2.3"), 80), "10.1.2.3:80");
  EXPECT_EQ(platform::AddrString(asio::ip::make_address("::ffff:10.1.2.3"), 80), "10.1.2.3:80");
  EXPECT_EQ(platform::AddrString(asio::ip::make_address("::1"), 2401), "[::1]:2401");
  EXPECT_EQ(platform::AddrString(asio::ip::make_address("::"), 2401), "[::]:2401");
}

// An accept loop over a capped listener that keeps every accepted connection on its thread.
struct CapFixture {
  // Port 0 lets the system choose a free port; places is the cap on connections held at once.
  explicit CapFixture(int places) {
    auto l = platform::CapListener::Listen(pool.At(0).get_executor(), 0, places);
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    asio::co_spawn(pool.At(0), Loop(), asio::detached);
  }
  // Closing the listener makes the loop's Accept fail, which sets done; the wait is capped at five
  // seconds. conns is then cleared on the pool thread, where it lives.
  ~CapFixture() {
    listener->Close();
    finished.wait_for(5s);
    asio::post(pool.At(0), asio::use_future([this] { conns.clear(); })).wait();
  }

  asio::awaitable<void> Loop() {
    for (;;) {
      auto c = co_await listener->Accept(pool.At(0));
      if (!c) {
        lastError = c.error().Message();
        done.set_value();
        co_return;
      }
      conns.push_back(std::move(*c));
      ++accepted;
    }
  }

  // Polls up to 500 times 10 ms apart, about five seconds, and succeeds only on exactly n, so an
  // extra accept also fails it.
  bool WaitAccepted(int n) {
    for (int i = 0; i < 500 && accepted.load() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return accepted.load() == n;
  }

  // Always closes the first held connection, on the pool thread, and blocks until that is done.
  void CloseOne() {
    asio::post(pool.At(0), asio::use_future([this] { conns.front().Close(); })).wait();
  }

  platform::IoPool pool{1};
  std::unique_ptr<platform::CapListener> listener;
  std::vector<platform::Conn> conns;  // on the pool's thread only
  std::atomic<int> accepted{0};
  std::string lastError;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

// With a cap of 3, the fourth and fifth clients wait unaccepted. Each close of a held connection
// must free exactly one place, and closing the same one again frees none.
TEST(CapListener, HoldsAcceptsAtTheCapAndLetsOneInPerClose) {
  CapFixture f(3);
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back(f.listener->Port());
  ASSERT_TRUE(f.WaitAccepted(3));

  clients.emplace_back(f.listener->Port());  // waits in the backlog
  clients.emplace_back(f.listener->Port());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(f.accepted.load(), 3);

  f.CloseOne();
  ASSERT_TRUE(f.WaitAccepted(4));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(f.accepted.load(), 4);  // exactly one let in

  f.CloseOne();  // closing the same connection again gives back nothing
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(f.accepted.load(), 4);
}

// With the cap of 1 reached, the loop's Accept is waiting; Close must fail it with the message
// below and end the loop.
TEST(CapListener, CloseWakesAWaitingAccept) {
  auto f = std::make_unique<CapFixture>(1);
  Client a(f->listener->Port());
  ASSERT_TRUE(f->WaitAccepted(1));
  f->listener->Close();
  ASSERT_EQ(f->finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f->lastError, "use of closed network connection");
}

// The options are read on the pool thread because conns lives there; accepted sockets must have
// no-delay set and report that they cannot half-close.
TEST(CapListener, AcceptedConnectionsKnowTheirPeerAndCannotHalfClose) {
  CapFixture f(2);
  Client a(f.listener->Port());
  ASSERT_TRUE(f.WaitAccepted(1));
  auto [addr, canHalfClose, noDelay] =
      asio::post(
          f.pool.At(0), asio::use_future([&] {
            asio::ip::tcp::no_delay nd;
            f.conns[0].Socket().get_option(nd);
            return std::tuple{f.conns[0].RemoteAddr(), f.conns[0].CanCloseWrite(), nd.value()};
          }))
          .get();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_FALSE(canHalfClose);
  EXPECT_TRUE(noDelay);
}

// Binding the port the first listener holds must fail, with a message containing "listen tcp :".
TEST(CapListener, TakenPortIsAnError) {
  platform::IoPool pool(1);
  auto a = platform::CapListener::Listen(pool.At(0).get_executor(), 0, 1);
  ASSERT_TRUE(a.has_value());
  auto b = platform::CapListener::Listen(pool.At(0).get_executor(), (*a)->Port(), 1);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("listen tcp :"), std::string::npos);
  (*a)->Close();
}

// Sleep returns true when its time runs out and false when the channel closes. The hour-long
// sleeps on both threads must end false soon after Close, and a sleep started after Close returns
// false at once.
TEST(ExitCh, CloseWakesSleepersAtOnceAndLaterSleepsReturnAtOnce) {
  platform::IoPool pool(2);
  platform::ExitCh exitCh;
  std::vector<std::future<bool>> sleeps;
  for (int i = 0; i < 4; ++i) {
    sleeps.push_back(asio::co_spawn(pool.At(i % 2), exitCh.Sleep(1h), asio::use_future));
  }
  auto ticked = asio::co_spawn(pool.At(0), exitCh.Sleep(1ms), asio::use_future);
  EXPECT_TRUE(ticked.get());
  std::this_thread::sleep_for(20ms);
  exitCh.Close();
  for (auto& s : sleeps) {
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(s.get());
  }
  EXPECT_FALSE(asio::co_spawn(pool.At(1), exitCh.Sleep(1h), asio::use_future).get());
}

// Wait must not return before both Done calls, so done reads 2 afterwards.
TEST(WaitGroup, WaitReturnsWhenTheCountReachesZero) {
  platform::WaitGroup wg;
  wg.Add(2);
  std::atomic<int> done{0};
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ++done;
    wg.Done();
    ++done;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 2);
  t.join();
}

}  // namespace
