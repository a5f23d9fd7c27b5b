/*
 * Carries a debugger's end of the conversation over three sockets: one listens, one announces the
 * listening port to a host, and one, accepted back from the host, carries packets. Listen has to
 * come before SendHello, since the hello record contains the port, and AcceptIfReady before
 * packets can flow. Arriving bytes pass from Pump through the packet reader and TakePackets into
 * an event queue, which Next empties in arrival order.
 */
#include "debugger/debug_client.h"

#include <string.h>

#include "debugger/network_server.h"
#include "platform/platform.h"

bool DebugClient::Listen(uint32_t host_order_ip, uint16_t port) {
  listener_ = NetSocket::Listen(net_make_address(host_order_ip, port));
  return listener_.IsOpen();
}

bool DebugClient::SendHello(const sockaddr_in& host, const char* name,
                            int timeout_ms, uint32_t magic) {
  hello_ = NetSocket::StartConnect(host);
  if (!hello_.IsOpen() || !hello_.IsWritable(timeout_ms) ||
      !hello_.ConnectSucceeded()) {
    hello_.Close();
    return false;
  }
  std::string rec = debug_hello_record(ListenPort(), name);
  net_put_u32(reinterpret_cast<unsigned char*>(&rec[0]), magic);
  size_t off = 0;
  // The time limit starts afresh here, so connecting and sending together can take about twice
  // timeout_ms.
  double deadline = plat_monotonic_ms() + timeout_ms;
  while (off < rec.size()) {
    size_t sent = 0;
    NetIo r = hello_.SendSome(rec.data() + off, rec.size() - off, &sent);
    if (r == NET_IO_DONE) {
      off += sent;
    } else if (r == NET_IO_AGAIN && plat_monotonic_ms() < deadline) {
      hello_.IsWritable(10);
    } else {
      hello_.Close();
      return false;
    }
  }
  return true;
}

bool DebugClient::AcceptIfReady(int timeout_ms) {
  if (conn_.IsOpen()) return true;
  if (!listener_.IsReadable(timeout_ms)) return false;
  sockaddr_in peer;
  NetSocket s = listener_.Accept(&peer);
  if (!s.IsOpen()) return false;
  conn_ = std::move(s);
  hello_.Close();
  // Nothing left from an earlier connection may mix with the new one: a stale waiting_raw_ would
  // swallow its first packet as raw data.
  reader_.Clear();
  events_.clear();
  waiting_raw_ = false;
  return true;
}

bool DebugClient::Send(const std::string& text, int timeout_ms) {
  return SendRaw(packet_frame(text.data(), text.size()), timeout_ms);
}

bool DebugClient::SendRaw(const std::string& framed, int timeout_ms) {
  size_t off = 0;
  double deadline = plat_monotonic_ms() + timeout_ms;
  while (off < framed.size()) {
    size_t sent = 0;
    NetIo r = conn_.SendSome(framed.data() + off, framed.size() - off, &sent);
    if (r == NET_IO_DONE) {
      off += sent;
    } else if (r == NET_IO_AGAIN && plat_monotonic_ms() < deadline) {
      // Keep reading meanwhile, so a host blocked on sending to us
      // cannot dead-lock with us.
      Pump();
      conn_.IsWritable(10);
    } else {
      return false;
    }
  }
  return true;
}

void DebugClient::TakePackets() {
  DebugPacket p;
  for (;;) {
    PacketReader::Status st = reader_.Next(&p);
    if (st == PacketReader::NONE) return;
    if (st == PacketReader::BROKEN) {
      conn_.Close();
      return;
    }
    std::string bytes(p.Bytes(), p.size);
    // The packet after an announcement is taken as raw data before its text is looked at, so a
    // file that itself begins with "DebugSendFile(" is not mistaken for another announcement.
    if (waiting_raw_) {
      partial_.raw = bytes;
      partial_.has_raw = true;
      events_.push_back(partial_);
      waiting_raw_ = false;
      continue;
    }
    if (bytes.compare(0, 14, "DebugSendFile(") == 0 ||
        bytes.compare(0, 21, "DebugUpdateCallStack(") == 0) {
      partial_ = DebugEvent();
      partial_.text = bytes;
      waiting_raw_ = true;
      continue;
    }
    DebugEvent ev;
    ev.text = bytes;
    events_.push_back(ev);
  }
}

bool DebugClient::Pump() {
  if (!conn_.IsOpen()) return false;
  char buf[65536];
  for (;;) {
    size_t got = 0;
    NetIo r = conn_.ReceiveSome(buf, sizeof buf, &got);
    if (r != NET_IO_DONE) break;
    reader_.Feed(buf, got);
  }
  TakePackets();
  return conn_.IsOpen();
}

bool DebugClient::Next(DebugEvent* ev, int timeout_ms) {
  double deadline = plat_monotonic_ms() + timeout_ms;
  for (;;) {
    if (!events_.empty()) {
      *ev = events_.front();
      events_.pop_front();
      return true;
    }
    if (!Pump()) {
      // Packets that came in before the connection ended are still handed out; false follows once
      // the queue is empty.
      if (!events_.empty()) continue;
      return false;
    }
    if (!events_.empty()) continue;
    double left = deadline - plat_monotonic_ms();
    if (left <= 0) return false;
    // Adding 1 keeps the wait from becoming zero: with 0.4 ms left the cast alone gives 0, and the
    // loop would spin until the deadline.
    conn_.IsReadable(left < 50 ? (int)left + 1 : 50);
  }
}

void DebugClient::Close() {
  conn_.Close();
  hello_.Close();
  listener_.Close();
}
