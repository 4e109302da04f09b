/*
 * Exercises TQConnTimeout, a wrapper over platform::Conn that gives each Read and Write its own
 * deadline, together with the pure deadline rule resolveConnDeadline, ReadFull and the
 * closed-connection test. ConnFixture builds a real loopback TCP pair for each test: the server
 * side is wrapped in platform::Conn, and the blocking Client drives the other end from the test
 * thread or from helper threads. Coroutine helpers such as ReadOnce, ReadResult, WriteAll and
 * ReadFullOf run to completion on the fixture's io_context through Run. When a read and a write
 * must overlap, they are spawned with use_future instead. ProbeClosed is called synchronously and
 * can keep one peeked byte, which the next Read returns on its own.
 */
#include "utils/conn_timeout.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/error.hpp"
#include "tests/support/support.hpp"
#include "utils/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Clock;
using platform::Errc;
using testing_support::Client;
using testing_support::RunCo;
using utils::Duration;
using utils::IoResult;
using utils::TimePoint;
using utils::TQConnTimeout;

// Each case shares one `now`, so the expected values are exact. A positive timeout gives now +
// timeout, clipped to the cap when the cap is earlier. A zero or negative timeout adds no deadline
// of its own, so the result is the cap, or the empty TimePoint when there is no cap either. For
// example, timeout 30 s with cap now+5 s gives now+5 s.
TEST(ResolveConnDeadline, CountsFromNowNeverPastTheCap) {
  const TimePoint now = Clock::now();
  struct Case {
    const char* name;
    Duration timeout;
    TimePoint cap;
    TimePoint want;
  } cases[] = {
      {"timeout, no cap", 30s, {}, now + 30s},
      {"cap before timeout", 30s, now + 5s, now + 5s},
      {"cap after timeout", 30s, now + 60s, now + 30s},
      {"cap equal to timeout", 30s, now + 30s, now + 30s},
      {"no timeout, no cap", 0s, {}, {}},
      {"negative timeout, no cap", -1s, {}, {}},
      {"no timeout, cap", 0s, now + 5s, now + 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::resolveConnDeadline(now, c.timeout, c.cap), c.want);
  }
}

// One accepted loopback connection on `ctx` and the blocking client at its other end.
class ConnFixture : public ::testing::Test {
 protected:
  ConnFixture() {
    platform::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // Client is built with the port chosen by the kernel before accept is called, so the accept
    // below finds the connection already queued.
    client = Client(acc.local_endpoint().port());
    platform::tcp::socket s(ctx);
    acc.accept(s);
    platform::PrepareAccepted(s);
    // conn is an optional so that it can be built after the accept from the accepted socket; tests
    // reach it as *conn and may close it directly.
    conn.emplace(std::move(s), platform::CapPlace{});
  }

  template <class T>
  T Run(asio::awaitable<T> aw) {
    return RunCo(ctx, std::move(aw));
  }

  asio::io_context ctx;
  Client client;
  std::optional<platform::Conn> conn;
};

// Makes one Read of at most n bytes and fails the test on any error. The buffer is cut to the
// count actually returned, so a short read shows up as a shorter string.
asio::awaitable<std::string> ReadOnce(TQConnTimeout& c, size_t n) {
  std::string buf(n, '\0');
  const IoResult r = co_await c.Read(buf);
  EXPECT_FALSE(r.ec) << r.ec.message();
  buf.resize(r.n);
  co_return buf;
}

// Hands back the raw IoResult so tests can check for timeout, eof or closed; the contents of the
// 16-byte buffer are ignored.
asio::awaitable<IoResult> ReadResult(TQConnTimeout& c) {
  char buf[16];
  co_return co_await c.Read(buf);
}

TEST_F(ConnFixture, ProbedByteComesFirstAndAlone) {
  TQConnTimeout c(*conn, 1s, 1s);
  client.Send("abc");
  // The pause lets the three bytes arrive before the probe, so the probe finds data rather than
  // silence.
  std::this_thread::sleep_for(20ms);
  // With data waiting, the probe reports neither close nor error and keeps the one byte it read as
  // pending.
  auto [closed, err] = c.ProbeClosed(10ms);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Pending(), 1u);
  EXPECT_EQ(Run(ReadOnce(c, 4)), "a");  // the connection is not read in this call
  // The second read goes to the socket and gets the two bytes the probe left there.
  EXPECT_EQ(Run(ReadOnce(c, 4)), "bc");
}

TEST_F(ConnFixture, ProbeAnswersAtOnceOnASilentConnection) {
  TQConnTimeout c(*conn, 1s, 1s);
  const auto start = Clock::now();
  auto [closed, err] = c.ProbeClosed(10ms);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(err);
  // On a silent connection the probe returns well within its 10 ms window and keeps nothing.
  EXPECT_LT(Clock::now() - start, 10ms);
  EXPECT_EQ(c.Pending(), 0u);
}

TEST_F(ConnFixture, ProbeSeesAnOrderlyClose) {
  TQConnTimeout c(*conn, 1s, 1s);
  client.Close();
  std::this_thread::sleep_for(20ms);
  // An orderly close from the client, a FIN, is reported as closed.
  EXPECT_TRUE(c.ProbeClosed(10ms).first);
}

TEST_F(ConnFixture, ProbeSeesAReset) {
  TQConnTimeout c(*conn, 1s, 1s);
  // SO_LINGER on with a zero timeout makes the client's close send a reset instead of a FIN, so
  // this checks that a reset peer also reads as closed.
  linger l{1, 0};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  client.Close();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c.ProbeClosed(10ms).first);
}

TEST_F(ConnFixture, ProbeOfALocallyClosedConnectionIsClosed) {
  TQConnTimeout c(*conn, 1s, 1s);
  // When the server side is closed locally, the probe reports closed with no error, not an error
  // about the socket.
  conn->Close();
  auto [closed, err] = c.ProbeClosed(10ms);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(err);
}

TEST_F(ConnFixture, ReadTimesOutAndLosesNothing) {
  // The read timeout is 50 ms and the write timeout is 1 s.
  TQConnTimeout c(*conn, 50ms, 1s);
  const auto start = Clock::now();
  const IoResult r = Run(ReadResult(c));
  EXPECT_EQ(r.ec, Errc::kTimeout);
  // A timeout is platform::Errc::kTimeout, whose message text is "i/o timeout".
  EXPECT_EQ(r.ec.message(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, 50ms);
  // Data sent after the timeout still arrives intact: the timed-out read neither used up bytes nor
  // left the connection unusable.
  client.Send("late");
  EXPECT_EQ(Run(ReadOnce(c, 16)), "late");
}

TEST_F(ConnFixture, DeadlineCapShortensTheTimeout) {
  // The fourth argument caps the deadline, so the 10 s read timeout is cut to about 60 ms; the 5 s
  // bound shows the cap, not the timeout, ended the read.
  TQConnTimeout c(*conn, 10s, 1s, Clock::now() + 60ms);
  const auto start = Clock::now();
  EXPECT_EQ(Run(ReadResult(c)).ec, Errc::kTimeout);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ConnFixture, PassedCapTimesOutAtOnce) {
  // A cap already 1 ms in the past makes the read time out without waiting.
  TQConnTimeout c(*conn, 10s, 1s, Clock::now() - 1ms);
  EXPECT_EQ(Run(ReadResult(c)).ec, Errc::kTimeout);
}

TEST_F(ConnFixture, NoTimeoutWaitsForData) {
  // Zero timeouts mean no deadline, so the read waits the 150 ms for the late byte.
  TQConnTimeout c(*conn, 0s, 0s);
  std::thread later([&] {
    std::this_thread::sleep_for(150ms);
    client.Send("x");
  });
  EXPECT_EQ(Run(ReadOnce(c, 4)), "x");
  later.join();
}

TEST_F(ConnFixture, EachReadGetsAFreshTimeout) {
  // Three reads 200 ms apart under a 500 ms timeout: none times out although 600 ms pass in all.
  TQConnTimeout c(*conn, 500ms, 1s);
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(200ms);
      client.Send("x");
    }
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Run(ReadOnce(c, 4)), "x");
  sender.join();
}

TEST_F(ConnFixture, EndOfStreamIsEof) {
  TQConnTimeout c(*conn, 1s, 1s);
  // Shutting down the client's write side gives the server end of stream, reported as Errc::kEof
  // and not counted as a closed-connection error.
  client.ShutdownWrite();
  const IoResult r = Run(ReadResult(c));
  EXPECT_EQ(r.ec, Errc::kEof);
  EXPECT_FALSE(utils::IsClosedConnError(r.ec));
}

asio::awaitable<IoResult> WriteAll(TQConnTimeout& c, size_t n) {
  std::string big(n, 'z');
  co_return co_await c.Write(big);
}

TEST_F(ConnFixture, WriteTimesOutWhenThePeerDoesNotRead) {
  // 64 MiB is far more than the socket buffers hold while the client reads nothing, so the write
  // stalls and its 100 ms timeout fires.
  TQConnTimeout c(*conn, 1s, 100ms);
  const IoResult r = Run(WriteAll(c, 64 << 20));
  EXPECT_EQ(r.ec, Errc::kTimeout);
  // The partial count shows that some bytes, but not all, went into the buffers before the stall.
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, size_t{64} << 20);
}

TEST_F(ConnFixture, WriteDeliversEverything) {
  TQConnTimeout c(*conn, 1s, 5s);
  std::string got;
  // The client drains on its own thread; without it the 8 MiB write would stall like the one
  // above.
  std::thread reader([&] { got = client.Recv(8 << 20, 10s); });
  const IoResult r = Run(WriteAll(c, 8 << 20));
  reader.join();
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, size_t{8} << 20);
  EXPECT_EQ(got, std::string(8 << 20, 'z'));
}

// A blocked read and a blocked write on one connection have their own deadlines: the write's
// timeout does not end the read.
TEST_F(ConnFixture, ReadAndWriteTimeOutIndependently) {
  // The read timeout is 5 s and the write timeout is 100 ms.
  TQConnTimeout c(*conn, 5s, 100ms);
  auto readF = asio::co_spawn(ctx, ReadOnce(c, 16), asio::use_future);
  auto writeF = asio::co_spawn(ctx, WriteAll(c, 64 << 20), asio::use_future);
  std::thread t([&] {
    // Spins until the write has timed out and then sends. The read is therefore still blocked when
    // the write fails, and it completes only with this data.
    while (writeF.wait_for(1ms) != std::future_status::ready) {
    }
    client.Send("after");
  });
  // Runs ctx until both futures are ready, so the read and write coroutines interleave on that
  // context.
  testing_support::RunUntilReady(ctx, readF, writeF);
  t.join();
  EXPECT_EQ(writeF.get().ec, Errc::kTimeout);
  EXPECT_EQ(readF.get(), "after");
}

// Closes conn after d from a coroutine on the same executor, acting as another task that closes
// the connection under a blocked read.
asio::awaitable<void> CloseAfter(platform::Conn& conn, Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  conn.Close();
}

TEST_F(ConnFixture, CloseByAnotherTaskEndsABlockedReadAsClosed) {
  TQConnTimeout c(*conn, 5s, 5s);
  auto readF = asio::co_spawn(ctx, ReadResult(c), asio::use_future);
  asio::co_spawn(ctx, CloseAfter(*conn, 20ms), asio::detached);
  testing_support::RunUntilReady(ctx, readF);
  const IoResult r = readF.get();
  // The blocked read ends as kClosed, not as a timeout, because its 5 s deadline is far off.
  EXPECT_EQ(r.ec, Errc::kClosed);
  EXPECT_TRUE(utils::IsClosedConnError(r.ec));
  // Later operations on the closed connection are closed too.
  EXPECT_TRUE(utils::IsClosedConnError(Run(ReadResult(c)).ec));
}

// Returns only the error code from ReadFull asked to fill n bytes.
asio::awaitable<boost::system::error_code> ReadFullOf(TQConnTimeout& c, size_t n) {
  std::string buf(n, '\0');
  co_return co_await utils::ReadFull(c, buf);
}

TEST_F(ConnFixture, ReadFullTellsEmptyFromShortStreams) {
  TQConnTimeout c(*conn, 1s, 1s);
  client.Send("1234");
  client.ShutdownWrite();
  // Four bytes are followed by end of stream, so a 10-byte ReadFull that gets some but not all of
  // them is kUnexpectedEof.
  EXPECT_EQ(Run(ReadFullOf(c, 10)), Errc::kUnexpectedEof);
  // The stream is now empty at its end, so the next ReadFull gets nothing and returns plain kEof.
  EXPECT_EQ(Run(ReadFullOf(c, 10)), Errc::kEof);
}

}  // namespace
