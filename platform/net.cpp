// POSIX implementation of the debugger transport's sockets.
#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Implements an owning descriptor wrapper in which -1 means closed, plus helpers that turn
// endpoint text into IPv4 addresses. A server goes from Listen to Accept, and a client from
// StartConnect through IsWritable to ConnectSucceeded; both then move bytes with ReceiveSome and
// SendSome, which release the descriptor once the connection is gone. Moving a socket closes the
// target's old descriptor first and leaves the source at -1, so a descriptor keeps one owner.
NetSocket& NetSocket::operator=(NetSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Resetting to -1 makes a second call harmless: the destructor can follow an explicit Close
// without closing a number the system has since given to another file.
void NetSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

static void set_option(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

NetSocket NetSocket::Listen(const sockaddr_in& addr) {
  NetSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) return s;
  // Must precede bind: it lets a restarted server take its port again while old connections are
  // still in TIME_WAIT.
  set_option(s.fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
      0) {
    s.Close();
    return s;
  }
  // A zero first member turns lingering off, so close returns at once and the kernel still tries
  // to deliver queued data in the background.
  struct linger no_linger = {0, 0};
  setsockopt(s.fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  set_option(s.fd_, SOL_SOCKET, SO_KEEPALIVE, 1);
  if (::listen(s.fd_, 5) != 0 || !s.SetNonBlocking(true)) s.Close();
  return s;
}

NetSocket NetSocket::StartConnect(const sockaddr_in& addr) {
  NetSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.IsOpen()) return s;
  if (!s.SetNonBlocking(true)) {
    s.Close();
    return s;
  }
  set_option(s.fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  int rc;
  do {
    rc =
        ::connect(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) s.Close();
  return s;
}

bool NetSocket::ConnectSucceeded() const {
  if (fd_ < 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A finished connect leaves its outcome in SO_ERROR, 0 for success. Reading the option also
  // clears it, so the first answer is the one to keep.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

NetSocket NetSocket::Accept(sockaddr_in* peer) const {
  if (fd_ < 0) return NetSocket();
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  int fd;
  // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so the flags are given
  // here. On failure the -1 yields a closed NetSocket and peer stays untouched.
  do {
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && peer != nullptr) *peer = addr;
  return NetSocket(fd);
}

bool NetSocket::SetNonBlocking(bool on) {
  if (fd_ < 0) return false;
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd_, F_SETFL, flags) == 0;
}

static bool wait_for(int fd, short events, int timeout_ms) {
  if (fd < 0) return false;
  struct pollfd p = {fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // A hang-up or error also counts: the next transfer reports it.
  return rc > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

bool NetSocket::IsReadable(int timeout_ms) const {
  return wait_for(fd_, POLLIN, timeout_ms);
}

bool NetSocket::IsWritable(int timeout_ms) const {
  return wait_for(fd_, POLLOUT, timeout_ms);
}

NetIo NetSocket::ReceiveSome(void* buf, size_t n, size_t* got) {
  *got = 0;
  if (fd_ < 0) return NET_IO_CLOSED;
  if (n == 0) return NET_IO_DONE;
  ssize_t r;
  do {
    r = ::recv(fd_, buf, n, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *got = (size_t)r;
    return NET_IO_DONE;
  }
  // errno means something only when r is negative; 0 is the peer's orderly end of stream and
  // counts as closed below.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NET_IO_AGAIN;
  if (r == 0 || errno == ECONNRESET || errno == ECONNABORTED ||
      errno == ENOTCONN || errno == ETIMEDOUT || errno == EPIPE) {
    Close();
    return NET_IO_CLOSED;
  }
  return NET_IO_ERROR;
}

NetIo NetSocket::SendSome(const void* buf, size_t n, size_t* sent) {
  *sent = 0;
  if (fd_ < 0) return NET_IO_CLOSED;
  if (n == 0) return NET_IO_DONE;
  ssize_t r;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
    // default ends the process. Fewer than n bytes may go out, so callers must resend the rest.
    r = ::send(fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *sent = (size_t)r;
    return NET_IO_DONE;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NET_IO_AGAIN;
  if (r < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN ||
                errno == ECONNABORTED || errno == ETIMEDOUT)) {
    Close();
    return NET_IO_CLOSED;
  }
  return NET_IO_ERROR;
}

uint16_t NetSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string net_address_text(const sockaddr_in& addr) {
  uint32_t ip = ntohl(addr.sin_addr.s_addr);
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFF,
           (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
           (unsigned)ntohs(addr.sin_port));
  return buf;
}

bool net_resolve_host(const char* host, in_addr* out) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

bool net_parse_endpoint(const char* text, sockaddr_in* out) {
  size_t len = strlen(text);
  if (len > 79) return false;
  const char* colon = strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  std::string host(text, (size_t)(colon - text));
  char* end = nullptr;
  errno = 0;
  unsigned long port = strtoul(colon + 1, &end, 10);
  // The whole tail must be a number from 1 to 65535: "host:80x" stops at x, "host:" has no digits
  // and "host:65536" is out of range; each gives false with out unwritten.
  if (end == colon + 1 || *end != '\0' || errno != 0 || port == 0 ||
      port > 65535)
    return false;
  in_addr ip;
  if (!net_resolve_host(host.c_str(), &ip)) return false;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_addr = ip;
  out->sin_port = htons((uint16_t)port);
  return true;
}

bool net_is_loopback(const in_addr& addr) {
  return (ntohl(addr.s_addr) >> 24) == 127;
}

sockaddr_in net_make_address(uint32_t host_order_ip, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_ip);
  a.sin_port = htons(port);
  return a;
}
