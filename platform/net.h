// TCP sockets for the debugger transport: a small owning wrapper over a
// POSIX socket descriptor, IPv4 addresses and their text form.  Nothing here
// raises or blocks longer than its caller asks for; failures come back as
// results.
#ifndef BRINDLE_PLATFORM_NET_H
#define BRINDLE_PLATFORM_NET_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

// Result of a non-blocking transfer.
enum NetIo {
  NET_IO_DONE,    // bytes were moved (count in the out argument)
  NET_IO_AGAIN,   // nothing can move now; try later
  NET_IO_CLOSED,  // the peer closed or reset the connection; socket closed
  NET_IO_ERROR    // another failure; the socket is left open
};

class NetSocket {
 public:
  NetSocket() = default;
  explicit NetSocket(int fd) : fd_(fd) {}
  ~NetSocket() { Close(); }
  NetSocket(NetSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NetSocket& operator=(NetSocket&& other) noexcept;
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  void Close();

  // A stream socket listening on addr (port 0 picks a free port) with
  // SO_REUSEADDR and SO_KEEPALIVE, no lingering on close, non-blocking;
  // backlog 5.  A closed socket on failure.
  static NetSocket Listen(const sockaddr_in& addr);
  // Starts a non-blocking connect; the socket is open when the connect is
  // under way or done (see ConnectSucceeded), closed on an immediate failure.
  static NetSocket StartConnect(const sockaddr_in& addr);
  // After the socket became writable: true when the connect succeeded.
  bool ConnectSucceeded() const;
  // Accepts one waiting connection (non-blocking); closed when none.
  NetSocket Accept(sockaddr_in* peer) const;

  bool SetNonBlocking(bool on);
  // Zero-time-out readiness tests (waiting up to timeout_ms when given).
  bool IsReadable(int timeout_ms = 0) const;
  bool IsWritable(int timeout_ms = 0) const;

  // One non-blocking receive or send of up to n bytes.
  NetIo ReceiveSome(void* buf, size_t n, size_t* got);
  NetIo SendSome(const void* buf, size_t n, size_t* sent);

  // The local address the socket is bound to (port 0 when unknown).
  uint16_t LocalPort() const;

 private:
  int fd_ = -1;
};

// "a.b.c.d:port" of an address.
std::string net_address_text(const sockaddr_in& addr);
// Parses "host:port" (host as dotted IPv4 text or a name to look up; at
// most 79 characters); false when malformed or the name is unknown.
bool net_parse_endpoint(const char* text, sockaddr_in* out);
// Resolves a host (dotted text or name) to its first IPv4 address.
bool net_resolve_host(const char* host, in_addr* out);
// True for 127.0.0.0/8.
bool net_is_loopback(const in_addr& addr);
// An IPv4 address from host-order parts.
sockaddr_in net_make_address(uint32_t host_order_ip, uint16_t port);

// Big-endian 32-bit integers of the wire formats.
inline void net_put_u32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
inline uint32_t net_get_u32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
         ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

#endif
