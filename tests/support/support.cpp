#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

void CaptureLog::WriteEntry(std::string_view entry) {
  std::scoped_lock lock(mutex_);
  entries_.emplace_back(entry);
  changed_.notify_all();
}

std::vector<std::string> CaptureLog::Lines() {
  std::scoped_lock lock(mutex_);
  return entries_;
}

size_t CaptureLog::Count(std::string_view text) {
  std::scoped_lock lock(mutex_);
  size_t n = 0;
  for (const auto& e : entries_)
    n += e.find(text) != std::string::npos;
  return n;
}

bool CaptureLog::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForCount(text, 1, timeout);
}

bool CaptureLog::WaitForCount(std::string_view text, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& e : entries_)
      c += e.find(text) != std::string::npos;
    return c >= n;
  });
}

Client::~Client() {
  Close();
}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool Client::Connect(uint16_t port) {
  if (fd_ < 0) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

Client Client::WithSmallReceiveBuffer(uint16_t port, int bytes) {
  Client c;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(c.fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  c.Connect(port);
  return c;
}

void Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Waits for readability; false on timeout.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string Client::Recv(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.reserve(n);
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd_, deadline)) break;
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::optional<std::string> Client::RecvUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return std::nullopt;
    const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  return RecvUntilClosed(timeout).has_value();
}

void Client::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

}  // namespace testing_support
