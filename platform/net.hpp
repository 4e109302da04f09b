#pragma once

// TCP connections and the listener with a cap on open connections.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/error.hpp"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// host:port, an IPv6 host in brackets, an IPv4 address seen on a dual-stack socket as plain IPv4.
std::string AddrString(const asio::ip::address& addr, uint16_t port);
template <class Endpoint>
std::string EndpointString(const Endpoint& ep) {
  return AddrString(ep.address(), ep.port());
}

struct CapState;

// A place under a connection cap. Giving it back (once) lets one more accept through.
class CapPlace {
 public:
  CapPlace() = default;
  explicit CapPlace(std::shared_ptr<CapState> state) : state_(std::move(state)) {}
  CapPlace(CapPlace&&) noexcept = default;
  CapPlace& operator=(CapPlace&& other) noexcept;
  ~CapPlace() { Release(); }

  explicit operator bool() const { return state_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<CapState> state_;
};

// One TCP connection. Use it only on its context's thread. Connections accepted under a cap can
// not close their sending side alone (CloseConnWrite closes them entirely).
class Conn {
 public:
  Conn(tcp::socket socket, CapPlace place);
  Conn(Conn&&) = default;
  ~Conn();

  tcp::socket& Socket() { return socket_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool CanCloseWrite() const { return !place_; }
  bool IsOpen() const { return socket_.is_open(); }

  // Shuts the sending side down; the peer reads end of stream after the bytes already sent.
  boost::system::error_code CloseWrite();
  // Closes the socket; the first close gives back the connection's place under the cap. A pending
  // operation completes with operation_aborted. Closing again is harmless.
  boost::system::error_code Close();

  // Moves the connection onto another context. Nothing may be pending on it.
  boost::system::error_code Rebind(const asio::any_io_executor& ex);

 private:
  tcp::socket socket_;
  CapPlace place_;
  std::string remoteAddr_;
};

// Sets what every accepted connection gets: no Nagle delay (interactive sessions), keep-alive
// probes after 15 s idle, non-blocking mode for the try-first reads and writes.
void PrepareAccepted(tcp::socket& socket);

// A TCP listener on all local IPv4 and IPv6 addresses that keeps at most `places` accepted
// connections open: Accept first waits for a free place. Accept and the state live on the
// listener's executor; Close may be called from any thread.
class CapListener {
 public:
  static Result<std::unique_ptr<CapListener>> Listen(const asio::any_io_executor& ex, uint16_t port,
                                                     int places);

  // Waits for a free place (or Close), then accepts a connection onto `target`.
  asio::awaitable<Result<Conn>> Accept(asio::io_context& target);

  // Closes the listener; a waiting or pending Accept fails with the closed condition. Call it
  // before the listener's context goes: destroying the listener does not close it.
  void Close();

  std::string LocalAddr() const { return localAddr_; }
  uint16_t Port() const { return port_; }

 private:
  explicit CapListener(std::shared_ptr<CapState> state) : state_(std::move(state)) {}
  std::shared_ptr<CapState> state_;
  std::string localAddr_;
  uint16_t port_ = 0;
};

// A UDP socket bound to `port` on all local IPv4 and IPv6 addresses.
Result<udp::socket> BindUdp(const asio::any_io_executor& ex, uint16_t port);

}  // namespace platform
