// The debugger transport: a set of named TCP connections opened by the
// host, length-prefixed packets over them, and one packet handler per
// connection name.
//
// A debugger attaches by connecting to the listening port and sending a
// 40-byte hello record (magic, the port it listens on itself, a connection
// name); the host then connects back to the debugger's address at that port
// and all traffic flows over that second connection.  Endpoints reached
// this way are remembered in a connection file, and a host that starts
// again reconnects to them directly.
//
// Everything runs on the thread that calls Poll; nothing here waits for the
// network.  Sends are queued per connection and written as the socket
// accepts them, received bytes are collected until a packet is complete,
// and every handshake step is driven by zero-time-out readiness tests.
// Only peers in the permitted set (loopback by default) are served.
#ifndef BRINDLE_DEBUGGER_NETWORK_SERVER_H
#define BRINDLE_DEBUGGER_NETWORK_SERVER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "debugger/packet.h"
#include "platform/net.h"

// Magic of the hello record.
const uint32_t kDebugHelloMagic = 0x0000FEDC;
const size_t kDebugHelloSize = 40;
// Largest packet payload a host accepts from a debugger.
const size_t kDebugMaxIncomingPayload = 16u << 20;

// Builds the 40-byte hello record.
std::string debug_hello_record(uint16_t listen_port, const char* name);

// The set of peer addresses a transport may serve.
class PeerFilter {
 public:
  // Loopback (127.0.0.0/8) only.
  PeerFilter() = default;
  // Addresses separated by commas or white space, each a dotted IPv4
  // address, a host name (resolved now), or "loopback".  An empty or null
  // list gives the default.  Returns false, leaving the filter unchanged,
  // when an entry cannot be resolved.
  bool Parse(const char* list, std::string* bad_entry);
  bool Permits(const in_addr& addr) const;
  // True when only loopback addresses are permitted.
  bool LoopbackOnly() const;

 private:
  bool loopback_ = true;
  std::vector<uint32_t> addresses_;  // network order
};

class LuaNetworkServerImpl {
 public:
  typedef int (*PacketHandler)(const char* connectionName, void* data,
                               unsigned short* payload);

  LuaNetworkServerImpl();
  virtual ~LuaNetworkServerImpl();

  // Stores the file name (null or empty: no connection file) and the port
  // (0 picks a free one, see ListeningPort), starts listening, reconnects
  // to the permitted endpoints of the connection file and writes the file
  // anew.  False when listening failed (the reconnects still happen).
  virtual bool Open(const char* fileName, int port);
  // Closes the socket of every connection (entries stay in the list).
  virtual void CloseConnections();
  // The socket of the first connection with that name, or null.
  virtual NetSocket* FindSocket(const char* name);
  // Sends the text as one packet on the first connection of that name.
  virtual void SendText(const char* name, const char* text);
  // One handshake step, the queued output, then every complete packet.
  virtual void Poll();
  // Replaces the handler of that name or appends a new one.
  virtual void RegisterHandler(const char* name, void* data,
                               PacketHandler handler);
  virtual void* FindHandlerData(const char* name);

  // Sends n bytes as one packet on the first connection of that name.
  void SendPacket(const char* name, const void* bytes, size_t n);
  // Writes queued output for up to timeout_ms; true when all of it left.
  bool Flush(int timeout_ms);
  // Permitted peers for hellos and connection-file entries.
  void SetPeerFilter(const PeerFilter& filter) { peers_ = filter; }
  // The port actually listened on (0 when not listening).
  int ListeningPort() const { return listening_.LocalPort(); }
  // True when a connection of that name has an open socket.
  bool IsConnected(const char* name) const;

  // Time limits of the handshake, in milliseconds.
  static const int kHelloTimeoutMs = 3000;
  static const int kConnectBackTimeoutMs = 5000;
  static const int kReconnectTimeoutMs = 1000;

 private:
  struct Connection;
  typedef std::shared_ptr<Connection> ConnectionPtr;
  struct Handler {
    std::string name;
    void* data;
    PacketHandler function;
  };
  enum HandshakeState { IDLE = 0, WAITING_FOR_HELLO = 1, CONNECTING_BACK = 2 };

  Connection* Find(const char* name) const;
  void AddConnection(const char* name, const sockaddr_in& addr, NetSocket s);
  void RemoveConnection(const char* name);
  void Queue(Connection* c, const void* bytes, size_t n);
  void FlushOne(Connection* c);
  void ReconnectFromFile();
  void WriteConnectionFile();
  void StepHandshake();
  void HandleHello();
  void FinishConnectBack();
  void Deliver(const ConnectionPtr& c);

  std::string file_name_;
  std::vector<ConnectionPtr> connections_;
  std::vector<Handler> handlers_;
  int port_ = 5001;
  HandshakeState state_ = IDLE;
  NetSocket listening_;
  NetSocket pending_;
  sockaddr_in peer_;
  char peer_name_[32];
  NetSocket connect_back_;
  double accept_time_ = 0;   // milliseconds, monotonic
  double connect_time_ = 0;  // start of the connect back
  std::string hello_;        // bytes of the hello received so far
  PeerFilter peers_;
};

// Writes one log line to the debugger output channel (formatted into 800
// bytes; a longer line is cut and ends with a line feed).
void debug_log(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif
