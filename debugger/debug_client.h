// The debugger's side of the transport: listen on a port, send the hello
// to a host, accept the host's connection back, then exchange packets.
// Used by the brindle-debug program and by the tests.
#ifndef BRINDLE_DEBUGGER_DEBUG_CLIENT_H
#define BRINDLE_DEBUGGER_DEBUG_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "debugger/packet.h"
#include "platform/net.h"

// One message from the host.  Messages announcing raw data
// ("DebugSendFile(...)", "DebugUpdateCallStack(...)") carry the packet
// that follows them in `raw`.
struct DebugEvent {
  std::string text;
  std::string raw;
  bool has_raw = false;
};

class DebugClient {
 public:
  // A debugger receives whole source files: a generous limit.
  static const size_t kMaxPayload = 256u << 20;

  DebugClient() : reader_(kMaxPayload) {}

  // Listens on ip:port (port 0: a free one).
  bool Listen(uint32_t host_order_ip, uint16_t port);
  uint16_t ListenPort() const { return listener_.LocalPort(); }
  // Connects to the host's listening port and sends the hello record
  // (with `magic` in front, normally the debugger magic).  The hello
  // connection stays open until the host has connected back.
  bool SendHello(const sockaddr_in& host, const char* name, int timeout_ms,
                 uint32_t magic);
  // Accepts the host's connection back when it is waiting (true when the
  // connection is open now).
  bool AcceptIfReady(int timeout_ms);
  bool IsConnected() const { return conn_.IsOpen(); }
  // The socket events arrive on (listener before the host connected).
  int Descriptor() const {
    return conn_.IsOpen() ? conn_.Descriptor() : listener_.Descriptor();
  }

  // Sends one packet of command text; waits at most timeout_ms for the
  // socket to take it.  False when the connection is gone.
  bool Send(const std::string& text, int timeout_ms = 5000);
  // Sends bytes as they are, without packet framing.
  bool SendRaw(const std::string& bytes, int timeout_ms = 5000);
  // Reads what has arrived (without waiting) and turns complete packets
  // into events.  False when the connection closed or broke.
  bool Pump();
  // The next complete event, waiting up to timeout_ms for it.
  bool Next(DebugEvent* ev, int timeout_ms);
  bool HasEvent() const { return !events_.empty(); }
  void Close();

 private:
  void TakePackets();

  NetSocket listener_;
  NetSocket hello_;
  NetSocket conn_;
  PacketReader reader_;
  std::deque<DebugEvent> events_;
  DebugEvent partial_;  // an announcement waiting for its raw packet
  bool waiting_raw_ = false;
};

#endif
