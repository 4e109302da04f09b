/*
 * Implements the capped TCP listener and the connections it hands out. Listen opens an acceptor
 * inside a CapState that is shared with every CapPlace. Accept takes a place from the free count
 * before accepting; releasing a place posts the increment back to the listener's executor and
 * cancels the wake timer that a waiting Accept sleeps on. Close is posted the same way, so
 * CapState changes stay on that one executor. A Conn owns its socket and its place, and closing
 * the Conn returns the place.
 */
#include "platform/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace {
constexpr int kKeepAliveIdleSec = 15;
}  // namespace

// Shared by the listener and every place it handed out. Touched only on the listener's executor.
struct CapState {
  CapState(const asio::any_io_executor& ex, int places) : acceptor(ex), wake(ex), free(places) {}
  tcp::acceptor acceptor;
  asio::steady_timer wake;  // an accept waits on it while every place is taken
  // Places not yet handed out; Accept takes one before the accept starts, so a connection still
  // being accepted already counts.
  int free;
  // Set by Close and checked by Accept both before and after waiting.
  bool closed = false;
};

std::string AddrString(const asio::ip::address& addr, uint16_t port) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         port);
    }
    return fmt::format("[{}]:{}", v6.to_string(), port);
  }
  return fmt::format("{}:{}", addr.to_string(), port);
}

CapPlace& CapPlace::operator=(CapPlace&& other) noexcept {
  if (this != &other) {
    // The place held before is given back before the other's is taken over, so assignment never
    // keeps two places; self-assignment does nothing.
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CapPlace::Release() {
  if (!state_) return;
  auto ex = state_->acceptor.get_executor();
  // Moving state_ into the lambda empties it, so a second Release does nothing. The lambda also
  // keeps CapState alive until it runs, and the cancel wakes an Accept waiting for a place.
  asio::post(ex, [s = std::move(state_)] {
    ++s->free;
    s->wake.cancel();
  });
}

Conn::Conn(tcp::socket socket, CapPlace place)
    : socket_(std::move(socket)), place_(std::move(place)) {
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  // If the remote endpoint cannot be read, remoteAddr_ stays empty.
  if (!ec) remoteAddr_ = EndpointString(ep);
}

Conn::~Conn() {
  Close();
}

boost::system::error_code Conn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}

boost::system::error_code Conn::Close() {
  boost::system::error_code ec;
  if (socket_.is_open()) {
    socket_.close(ec);
  } else {
    ec = asio::error::bad_descriptor;
  }
  // The place is released even when the socket was already closed, which is harmless because
  // Release runs once per place.
  place_.Release();
  return ec;
}

boost::system::error_code Conn::Rebind(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  // The protocol is read before release, because release leaves the old object without its
  // descriptor. Non-blocking mode is then applied again to the new object.
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return ec;
  const auto fd = socket_.release(ec);
  if (ec) return ec;
  socket_ = tcp::socket(ex);
  socket_.assign(protocol, fd, ec);
  if (!ec) socket_.non_blocking(true, ec);
  return ec;
}

void PrepareAccepted(tcp::socket& socket) {
  boost::system::error_code ec;
  // Option failures do not stop the accept; the connection just runs without that option. The
  // probe interval reuses the 15 s idle time.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = kKeepAliveIdleSec;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
  socket.non_blocking(true, ec);
}

namespace {

boost::system::error_code OpenListener(tcp::acceptor& acc, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  // Clearing v6_only lets the IPv6 socket accept IPv4 clients as mapped addresses.
  if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  // Closing on failure leaves the acceptor ready for Listen to reopen it for IPv4.
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

}  // namespace

Result<std::unique_ptr<CapListener>> CapListener::Listen(const asio::any_io_executor& ex,
                                                         uint16_t port, int places) {
  auto state = std::make_shared<CapState>(ex, places);
  auto ec = OpenListener(state->acceptor, tcp::endpoint(tcp::v6(), port));
  // Only a missing IPv6 family triggers the IPv4 retry; any other failure, such as a port in use,
  // is returned.
  if (ec == asio::error::address_family_not_supported) {
    ec = OpenListener(state->acceptor, tcp::endpoint(tcp::v4(), port));
  }
  if (ec) return Error(ec, fmt::format("listen tcp :{}: {}", port, ec.message()));
  std::unique_ptr<CapListener> l(new CapListener(state));
  // Reading the bound endpoint back gives the real port when port 0 let the system choose it.
  const auto local = state->acceptor.local_endpoint(ec);
  l->localAddr_ = EndpointString(local);
  l->port_ = local.port();
  return l;
}

void CapListener::Close() {
  // Cancelling wake ends an Accept that is waiting for a place, and closing the acceptor aborts
  // one that is pending.
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    s->closed = true;
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    s->wake.cancel();
  });
}

asio::awaitable<Result<Conn>> CapListener::Accept(asio::io_context& target) {
  auto s = state_;
  // The condition is checked again after every wake, since both Release and Close cancel the
  // timer. An expiry at time_point::max means only a cancel ends the wait.
  while (s->free == 0 && !s->closed) {
    s->wake.expires_at(asio::steady_timer::time_point::max());
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (s->closed) co_return Error(Errc::kClosed);
  --s->free;
  // If the accept below fails, place goes out of scope and gives the place back.
  CapPlace place(s);
  auto [ec, accepted] =
      co_await s->acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Failures caused by a closed acceptor report the closed condition; any other accept error
    // passes through unchanged.
    if (s->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return Error(Errc::kClosed);
    }
    co_return Error(ec);
  }
  tcp::socket socket(std::move(accepted));
  PrepareAccepted(socket);
  co_return Conn(std::move(socket), std::move(place));
}

// Uses the same dual-stack attempt as the TCP listener, falling back to IPv4 only when the IPv6
// family is unsupported.
Result<udp::socket> BindUdp(const asio::any_io_executor& ex, uint16_t port) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) {
    socket.set_option(asio::ip::v6_only(false), ec);
    socket.bind(udp::endpoint(udp::v6(), port), ec);
  } else if (ec == asio::error::address_family_not_supported) {
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), port), ec);
  }
  if (ec) return Error(ec, fmt::format("listen udp :{}: {}", port, ec.message()));
  return socket;
}

}  // namespace platform
