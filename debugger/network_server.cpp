/*
 * Connects the host with debuggers over TCP and passes their packets to handlers registered by
 * name. A debugger connects and sends a hello record with its name and listening port; the server
 * then connects back to that port, and this second connection carries the packets. Everything
 * advances inside Poll: one handshake step, then sending and delivery for each open connection.
 * Connections and handlers are matched by name, and known endpoints are kept in a file so that
 * Open can reach them again. Permitted peers have to be set before Open, which uses them to choose
 * the listening address.
 */
#include "debugger/network_server.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/platform.h"

namespace {

// Output waiting for a debugger that does not read is dropped beyond this.
const size_t kMaxQueuedOutput = 64u << 20;
// Bytes read from one connection in one Poll, so one busy peer cannot keep
// the host in Poll indefinitely.
const size_t kMaxReadPerPoll = 1u << 20;

// Sent as the second packet on each new connection, after the one holding the debugger's name.
const char kServerConnect[] = "LuaServerConnect()";

}  // namespace

void debug_log(const char* fmt, ...) {
  char line[800];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // A cut message still ends its line: of 900 characters the buffer keeps 799, and the last of
  // these, at index 798, becomes the line feed.
  if ((size_t)n >= sizeof line) line[sizeof line - 2] = '\n';
  plat_debug_output(line);
}

// Layout: magic number at offset 0, listening port at 4, name at 8. The record starts out zeroed
// and the name is cut to 31 bytes, so a zero always follows it. HandleHello reads the same layout.
std::string debug_hello_record(uint16_t listen_port, const char* name) {
  std::string rec(kDebugHelloSize, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&rec[0]);
  net_put_u32(p, kDebugHelloMagic);
  net_put_u32(p + 4, listen_port);
  size_t len = strlen(name);
  if (len > 31) len = 31;
  memcpy(p + 8, name, len);
  return rec;
}

// ---------------------------------------------------------------------------
// Permitted peers

bool PeerFilter::Parse(const char* list, std::string* bad_entry) {
  bool loopback = false;
  std::vector<uint32_t> addresses;
  std::string text = list != nullptr ? list : "";
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t\r\n", i);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(i, end - i);
    i = end + 1;
    // Separators in a row, such as a comma and a space, give empty entries, which do not count as
    // entries.
    if (entry.empty()) continue;
    any = true;
    if (entry == "loopback") {
      loopback = true;
      continue;
    }
    in_addr a;
    if (!net_resolve_host(entry.c_str(), &a)) {
      if (bad_entry != nullptr) *bad_entry = entry;
      return false;
    }
    addresses.push_back(a.s_addr);
  }
  if (!any) loopback = true;  // the default
  loopback_ = loopback;
  addresses_ = addresses;
  return true;
}

// Both sides are in network byte order, so they compare directly.
bool PeerFilter::Permits(const in_addr& addr) const {
  if (loopback_ && net_is_loopback(addr)) return true;
  return std::find(addresses_.begin(), addresses_.end(), addr.s_addr) !=
         addresses_.end();
}

// Also true with no addresses at all, which is the default. Open uses this to decide whether other
// machines may reach the listening port.
bool PeerFilter::LoopbackOnly() const {
  for (uint32_t a : addresses_) {
    in_addr ia;
    ia.s_addr = a;
    if (!net_is_loopback(ia)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Connections

struct LuaNetworkServerImpl::Connection {
  std::string name;
  sockaddr_in addr;
  NetSocket socket;
  PacketReader reader{kDebugMaxIncomingPayload};
  std::string out;  // framed packets not yet written
  // Bytes of out before this offset are already sent; they are dropped once all of out has gone.
  size_t out_pos = 0;
};

LuaNetworkServerImpl::LuaNetworkServerImpl() {
  memset(&peer_, 0, sizeof peer_);
  memset(peer_name_, 0, sizeof peer_name_);
}

LuaNetworkServerImpl::~LuaNetworkServerImpl() {
  // Let the last messages reach the debuggers, within a short bound.
  Flush(500);
  CloseConnections();
  connections_.clear();
  handlers_.clear();
}

LuaNetworkServerImpl::Connection* LuaNetworkServerImpl::Find(
    const char* name) const {
  for (const ConnectionPtr& c : connections_)
    if (c->name == name) return c.get();
  return nullptr;
}

// The pointer is good only while the entry lives; a reconnect under the same name replaces the
// entry.
NetSocket* LuaNetworkServerImpl::FindSocket(const char* name) {
  Connection* c = Find(name);
  return c != nullptr ? &c->socket : nullptr;
}

bool LuaNetworkServerImpl::IsConnected(const char* name) const {
  Connection* c = Find(name);
  return c != nullptr && c->socket.IsOpen();
}

// Keeps names unique, which Find depends on as it returns the first match.
void LuaNetworkServerImpl::AddConnection(const char* name,
                                         const sockaddr_in& addr, NetSocket s) {
  for (ConnectionPtr& c : connections_) {
    if (c->name != name) continue;
    // The entry takes the new endpoint; the old socket and whatever was
    // queued or half-received on it go away.
    auto fresh = std::make_shared<Connection>();
    fresh->name = name;
    fresh->addr = addr;
    fresh->socket = std::move(s);
    // Closed explicitly, since a copy of the entry held by a running Poll would otherwise keep the
    // old socket open.
    c->socket.Close();
    c = fresh;
    return;
  }
  auto fresh = std::make_shared<Connection>();
  fresh->name = name;
  fresh->addr = addr;
  fresh->socket = std::move(s);
  connections_.push_back(fresh);
}

void LuaNetworkServerImpl::RemoveConnection(const char* name) {
  for (size_t i = 0; i < connections_.size();) {
    if (connections_[i]->name == name) {
      // Closing comes before erasing for the sake of a Poll that still holds this entry: it then
      // finds the socket closed.
      connections_[i]->socket.Close();
      connections_.erase(connections_.begin() + (ptrdiff_t)i);
    } else {
      i++;
    }
  }
}

void LuaNetworkServerImpl::CloseConnections() {
  for (ConnectionPtr& c : connections_) c->socket.Close();
}

// One handler per name: registering again replaces both data and function. Null data makes Deliver
// close the connection, so it works as a way to unregister.
void LuaNetworkServerImpl::RegisterHandler(const char* name, void* data,
                                           PacketHandler handler) {
  for (Handler& h : handlers_) {
    if (h.name == name) {
      h.data = data;
      h.function = handler;
      return;
    }
  }
  handlers_.push_back(Handler{name, data, handler});
}

// Null stands both for an unknown name and for a handler registered with null data.
void* LuaNetworkServerImpl::FindHandlerData(const char* name) {
  for (Handler& h : handlers_)
    if (h.name == name) return h.data;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Output

void LuaNetworkServerImpl::Queue(Connection* c, const void* bytes, size_t n) {
  if (!c->socket.IsOpen()) return;
  // Counts only what is still unsent plus the new packet: with 1000 bytes in out, 400 of them
  // sent, and a packet of 10, the sum is 614. Beyond the limit the whole connection goes, not just
  // the packet, so the debugger never sees a stream with a gap.
  if (c->out.size() - c->out_pos + n + 4 > kMaxQueuedOutput) {
    debug_log(
        "LuaNetworkServerImpl: Dropping connection [%s]: peer does not "
        "read\n",
        net_address_text(c->addr).c_str());
    c->socket.Close();
    c->out.clear();
    c->out_pos = 0;
    return;
  }
  c->out += packet_frame(bytes, n);
  // Tries to send at once; what the socket does not take waits for the next Poll or Flush.
  FlushOne(c);
}

// Sends as much as the socket takes now and never waits for it.
void LuaNetworkServerImpl::FlushOne(Connection* c) {
  while (c->out_pos < c->out.size()) {
    size_t sent = 0;
    NetIo r = c->socket.SendSome(c->out.data() + c->out_pos,
                                 c->out.size() - c->out_pos, &sent);
    if (r == NET_IO_DONE) {
      c->out_pos += sent;
      continue;
    }
    // The socket is full for now; out and out_pos stay as they are, and sending resumes at the
    // same byte.
    if (r == NET_IO_AGAIN) break;
    // Closed or failed: what is queued cannot be sent any more.
    c->out.clear();
    c->out_pos = 0;
    return;
  }
  if (c->out_pos == c->out.size()) {
    c->out.clear();
    c->out_pos = 0;
  }
}

// Does nothing for an unknown name; Queue does the same for a closed socket.
void LuaNetworkServerImpl::SendPacket(const char* name, const void* bytes,
                                      size_t n) {
  Connection* c = Find(name);
  if (c != nullptr) Queue(c, bytes, n);
}

void LuaNetworkServerImpl::SendText(const char* name, const char* text) {
  SendPacket(name, text, strlen(text));
}

// Returns true once nothing is queued and false when the time is up. With a timeout of 0 it makes
// one attempt per connection.
bool LuaNetworkServerImpl::Flush(int timeout_ms) {
  double deadline = plat_monotonic_ms() + timeout_ms;
  for (;;) {
    bool pending = false;
    for (ConnectionPtr& c : connections_) {
      FlushOne(c.get());
      if (!c->out.empty()) pending = true;
    }
    if (!pending) return true;
    double left = deadline - plat_monotonic_ms();
    if (left <= 0) return false;
    for (ConnectionPtr& c : connections_) {
      if (!c->out.empty()) {
        // Waits on the first connection with output only, at most 10 ms, so that the others get
        // their turn soon. Near the deadline the wait shrinks but is never 0: 3.7 ms left gives 4.
        c->socket.IsWritable(left < 10 ? (int)left + 1 : 10);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Connection file

// Reads one line, keeping at most 200 characters of it; false at the end.
static bool read_limited_line(FILE* f, std::string* line) {
  line->clear();
  int ch;
  bool any = false;
  while ((ch = fgetc(f)) != EOF) {
    any = true;
    if (ch == '\n') break;
    // The rest of a longer line is read and dropped, so the next call starts on the next line.
    if (line->size() < 200) line->push_back((char)ch);
  }
  return any;
}

static std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The file holds pairs of lines, name and then address. Each address is tried in turn, and the
// host waits up to kReconnectTimeoutMs for each one.
void LuaNetworkServerImpl::ReconnectFromFile() {
  if (file_name_.empty()) return;
  FILE* f = fopen(file_name_.c_str(), "r");
  if (f == nullptr) return;
  std::string name, address;
  while (read_limited_line(f, &name) && read_limited_line(f, &address)) {
    name = trim(name);
    address = trim(address);
    // A blank line ends the list, while an address that cannot be parsed or is not permitted only
    // skips its pair.
    if (name.empty() || address.empty()) break;
    // The same limit as for a name in a hello record, so a debugger that reconnects matches its
    // entry.
    if (name.size() > 31) name.resize(31);
    sockaddr_in addr;
    if (!net_parse_endpoint(address.c_str(), &addr)) continue;
    if (!peers_.Permits(addr.sin_addr)) {
      debug_log("LuaNetworkServerImpl: Ignoring [%s]: not a permitted peer\n",
                net_address_text(addr).c_str());
      continue;
    }
    NetSocket s = NetSocket::StartConnect(addr);
    if (s.IsOpen() &&
        !(s.IsWritable(kReconnectTimeoutMs) && s.ConnectSucceeded()))
      s.Close();
    bool connected = s.IsOpen();
    // Added even when the connection failed: the closed entry keeps the endpoint in the file for
    // the next start.
    AddConnection(name.c_str(), addr, std::move(s));
    if (connected) {
      debug_log("LuaNetworkServerImpl: Connection made to [%s]\n",
                net_address_text(addr).c_str());
      Connection* c = Find(name.c_str());
      Queue(c, name.data(), name.size());
      // The size without the terminating zero, to match what SendText sends.
      Queue(c, kServerConnect, sizeof kServerConnect - 1);
    }
  }
  fclose(f);
}

// Rewrites the whole file from the list, closed entries included.
void LuaNetworkServerImpl::WriteConnectionFile() {
  if (file_name_.empty()) return;
  FILE* f = fopen(file_name_.c_str(), "w");
  if (f == nullptr) return;
  for (const ConnectionPtr& c : connections_)
    fprintf(f, "%s\n%s\n", c->name.c_str(), net_address_text(c->addr).c_str());
  fclose(f);
}

bool LuaNetworkServerImpl::Open(const char* fileName, int port) {
  file_name_ = fileName != nullptr ? fileName : "";
  port_ = port;
  state_ = IDLE;
  // Only listen where permitted peers can come from.
  uint32_t ip = peers_.LoopbackOnly() ? INADDR_LOOPBACK : INADDR_ANY;
  listening_ = NetSocket::Listen(net_make_address(ip, (uint16_t)port));
  if (!listening_.IsOpen())
    debug_log("LuaNetworkServerImpl: Cannot listen on port %d\n", port);
  // The file has to be read before it is written, as writing empties it first. Pairs that were
  // skipped are gone from it afterwards. Both steps run even when listening failed, so known
  // debuggers are still reached.
  ReconnectFromFile();
  WriteConnectionFile();
  return listening_.IsOpen();
}

// ---------------------------------------------------------------------------
// Handshake

void LuaNetworkServerImpl::StepHandshake() {
  switch (state_) {
    case IDLE: {
      if (!listening_.IsReadable()) return;
      sockaddr_in addr;
      NetSocket s = listening_.Accept(&addr);
      if (!s.IsOpen()) return;
      pending_ = std::move(s);
      peer_ = addr;
      debug_log("LuaNetworkServerImpl: Incoming connection request from [%s]\n",
                net_address_text(peer_).c_str());
      if (!peers_.Permits(peer_.sin_addr)) {
        debug_log("LuaNetworkServerImpl: Ignoring [%s]: not a permitted peer\n",
                  net_address_text(peer_).c_str());
        pending_.Close();
        return;
      }
      accept_time_ = plat_monotonic_ms();
      hello_.clear();
      state_ = WAITING_FOR_HELLO;
      return;
    }
    case WAITING_FOR_HELLO: {
      // Measured from the accept and not from the last byte, so a peer that sends its hello in
      // small pieces cannot hold up the others for longer.
      if (plat_monotonic_ms() - accept_time_ > kHelloTimeoutMs) {
        pending_.Close();
        state_ = IDLE;
        return;
      }
      char buf[kDebugHelloSize];
      size_t got = 0;
      // Asks only for what is missing, so hello_ never grows past one record; a partial one is
      // kept for the next Poll.
      NetIo r =
          pending_.ReceiveSome(buf, kDebugHelloSize - hello_.size(), &got);
      if (r == NET_IO_CLOSED || r == NET_IO_ERROR) {
        pending_.Close();
        state_ = IDLE;
        return;
      }
      hello_.append(buf, got);
      if (hello_.size() == kDebugHelloSize) HandleHello();
      return;
    }
    case CONNECTING_BACK: {
      // A pending connect makes the socket writable when it ends, whether it succeeded or failed,
      // hence the separate question below.
      if (connect_back_.IsWritable()) {
        if (connect_back_.ConnectSucceeded()) {
          FinishConnectBack();
        } else {
          debug_log("LuaNetworkServerImpl: Cannot connect to [%s]\n",
                    net_address_text(peer_).c_str());
          connect_back_.Close();
        }
        state_ = IDLE;
      } else if (plat_monotonic_ms() - connect_time_ > kConnectBackTimeoutMs) {
        debug_log("LuaNetworkServerImpl: Connecting to [%s] timed out\n",
                  net_address_text(peer_).c_str());
        connect_back_.Close();
        state_ = IDLE;
      }
      return;
    }
  }
}

void LuaNetworkServerImpl::HandleHello() {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(hello_.data());
  // Set first so that every early return goes back to accepting; only a started connect changes it
  // again.
  state_ = IDLE;
  uint32_t magic = net_get_u32(p);
  // Only the low 16 bits count: 0x00011F40 gives 0x1F40, port 8000.
  uint16_t port = (uint16_t)(net_get_u32(p + 4) & 0xFFFF);
  char name[32];
  memcpy(name, p + 8, sizeof name);
  // The peer may have filled all 32 bytes, so the end is forced before the name is used as a
  // string.
  name[31] = '\0';
  // The name becomes a line of the connection file: printable text only.
  bool name_ok = name[0] != '\0';
  for (const char* c = name; *c != '\0'; c++)
    if ((unsigned char)*c < 0x20 || *c == 0x7F) name_ok = false;
  if (magic != kDebugHelloMagic || port == 0 || !name_ok) {
    debug_log("LuaNetworkServerImpl: Dropping [%s]: not a debugger hello\n",
              net_address_text(peer_).c_str());
    pending_.Close();
    return;
  }
  memcpy(peer_name_, name, sizeof peer_name_);
  // An older connection under this name goes away now, before it is known whether the new one
  // succeeds.
  RemoveConnection(peer_name_);
  // The address stays the one the request came from; only the port is taken from the hello, as the
  // source port of the request is not one the debugger listens on.
  peer_.sin_port = htons(port);
  debug_log("LuaNetworkServerImpl: Sending reconnect request [%s]\n",
            net_address_text(peer_).c_str());
  connect_back_ = NetSocket::StartConnect(peer_);
  if (!connect_back_.IsOpen()) return;
  connect_time_ = plat_monotonic_ms();
  state_ = CONNECTING_BACK;
}

void LuaNetworkServerImpl::FinishConnectBack() {
  debug_log("LuaNetworkServerImpl: Connection made to [%s]\n",
            net_address_text(peer_).c_str());
  AddConnection(peer_name_, peer_, std::move(connect_back_));
  // The file is up to date by the time the debugger hears from us.
  WriteConnectionFile();
  // Cannot be null, as AddConnection has just stored this name. The name packet has to go out
  // before the connect call.
  Connection* c = Find(peer_name_);
  Queue(c, peer_name_, strlen(peer_name_));
  SendText(peer_name_, kServerConnect);
}

// ---------------------------------------------------------------------------
// Delivery

void LuaNetworkServerImpl::Deliver(const ConnectionPtr& c) {
  const Handler* h = nullptr;
  for (const Handler& candidate : handlers_)
    if (candidate.name == c->name) h = &candidate;
  // Nobody would take the packets, so the connection is closed rather than left to fill up.
  if (h == nullptr || h->data == nullptr) {
    c->socket.Close();
    return;
  }
  char buf[65536];
  size_t total = 0;
  // The limit is checked before each read, so the total may pass it by less than one buffer.
  while (c->socket.IsOpen() && total < kMaxReadPerPoll) {
    size_t got = 0;
    NetIo r = c->socket.ReceiveSome(buf, sizeof buf, &got);
    if (r != NET_IO_DONE) break;
    c->reader.Feed(buf, got);
    total += got;
  }
  DebugPacket packet;
  // Runs whatever ended the reading, so packets that arrived before the peer closed are still
  // handled.
  for (;;) {
    PacketReader::Status st = c->reader.Next(&packet);
    if (st == PacketReader::NONE) break;
    if (st == PacketReader::BROKEN) {
      debug_log(
          "LuaNetworkServerImpl: Dropping connection [%s]: packet too "
          "large\n",
          net_address_text(c->addr).c_str());
      c->socket.Close();
      break;
    }
    // Handlers get wide text as 16-bit units in the host's byte order.
    if (packet.IsWide()) packet.WideToHostOrder();
    // Look the handler up again: a handler run by an earlier packet may
    // have replaced it.
    PacketHandler fn = nullptr;
    void* data = nullptr;
    for (const Handler& candidate : handlers_) {
      if (candidate.name == c->name) {
        fn = candidate.function;
        data = candidate.data;
      }
    }
    // Stops when the handler was withdrawn by an earlier packet of this same loop.
    if (fn == nullptr || data == nullptr) break;
    fn(c->name.c_str(), data, packet.Units());
  }
}

// To be called regularly by the host: handshakes, queued output and incoming packets move on only
// here, apart from the direct attempts in Queue and Flush.
void LuaNetworkServerImpl::Poll() {
  StepHandshake();
  // Handlers may poll again (a paused script inside a command); walk a
  // copy so that replaced entries stay valid until this walk is done.
  std::vector<ConnectionPtr> walk = connections_;
  for (const ConnectionPtr& c : walk) {
    // Tested at each turn, because a handler run earlier in this walk may have closed or replaced
    // the connection.
    if (!c->socket.IsOpen()) continue;
    // Older output goes first, before handlers add their answers to the queue.
    FlushOne(c.get());
    Deliver(c);
  }
}
