// The debugger transport on its own (packets, wide payloads, the hello
// handshake, handlers) and the protocol texts (value texts, output texts,
// the message reader).  Loopback only, ports picked by the system.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "debugger/debug_client.h"
#include "debugger/debug_text.h"
#include "debugger/network_server.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "platform/platform.h"

namespace {

std::string g_log;
void capture_log(const char* text) { g_log += text; }

// One handler call, kept both as 16-bit units and as bytes, so a test can compare whichever view
// fits the payload it sent.
struct Received {
  std::string name;
  std::vector<unsigned short> units;  // up to and including the first zero
  std::string bytes;                  // up to the first zero byte
};

// Handler given to RegisterHandler together with the vector that data points to. It receives no
// length, so the scan depends on a zero unit after the payload and stores that zero as the last
// unit.
int record(const char* name, void* data, unsigned short* payload) {
  Received r;
  r.name = name;
  for (size_t i = 0;; i++) {
    r.units.push_back(payload[i]);
    if (payload[i] == 0) break;
  }
  r.bytes = reinterpret_cast<const char*>(payload);
  static_cast<std::vector<Received>*>(data)->push_back(r);
  return 0;
}

// Server and client share one thread here. The server is driven by Poll, so the helpers that wait
// for the client keep polling it; a plain wait on the client would stall.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    plat_set_debug_output(capture_log);
    ASSERT_TRUE(server_.Open("", 0));
    port_ = server_.ListeningPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { plat_set_debug_output(nullptr); }

  // Polls the server until the client has been connected back.
  bool Attach(DebugClient* c, const char* name) {
    // Listening comes before the hello, since the server answers a hello by connecting back to the
    // client's port.
    if (!c->Listen(INADDR_LOOPBACK, 0)) return false;
    if (!c->SendHello(net_make_address(INADDR_LOOPBACK, (uint16_t)port_), name,
                      5000, kDebugHelloMagic))
      return false;
    double deadline = plat_monotonic_ms() + 5000;
    while (plat_monotonic_ms() < deadline) {
      server_.Poll();
      if (c->AcceptIfReady(1)) return true;
    }
    return false;
  }

  // Polls the server while waiting for the client's next event.
  bool NextEvent(DebugClient* c, DebugEvent* ev) {
    double deadline = plat_monotonic_ms() + 5000;
    while (plat_monotonic_ms() < deadline) {
      server_.Poll();
      if (c->Next(ev, 1)) return true;
    }
    return false;
  }

  // Runs the server for a fixed time, for steps with no client event to wait for; the 1 ms sleep
  // keeps the loop from spinning.
  void PollFor(int ms) {
    double deadline = plat_monotonic_ms() + ms;
    while (plat_monotonic_ms() < deadline) {
      server_.Poll();
      usleep(1000);
    }
  }

  LuaNetworkServerImpl server_;
  int port_ = 0;
  std::vector<Received> received_;
};

TEST_F(TransportTest, WidePayloadReachesTheHandlerInHostOrder) {
  server_.RegisterHandler("Tool", &received_, record);
  EXPECT_EQ(server_.FindHandlerData("Tool"), &received_);
  EXPECT_EQ(server_.FindHandlerData("Other"), nullptr);
  DebugClient c;
  ASSERT_TRUE(Attach(&c, "Tool"));
  DebugEvent ev;
  // The client's name and the connect text come first and must be taken before the later NextEvent
  // calls can see the test's own texts.
  ASSERT_TRUE(NextEvent(&c, &ev));
  EXPECT_EQ(ev.text, "Tool");
  ASSERT_TRUE(NextEvent(&c, &ev));
  EXPECT_EQ(ev.text, "LuaServerConnect()");

  // Units travel high byte first: FF FE arrives as 0xFFFE and 00 41 as 0x41. The mark stays in the
  // payload. The explicit length is needed because the text contains zero bytes.
  ASSERT_TRUE(c.Send(std::string("\xFF\xFE\x00\x41\x00\x42\x00\x00", 8)));
  ASSERT_TRUE(c.Send("plain"));
  ASSERT_TRUE(c.Send(std::string("\xFF\xFE\x00\x43", 4)));  // no terminator
  // The third byte has no partner; the handler sees just the mark and the closing zero.
  ASSERT_TRUE(c.Send(std::string("\xFF\xFE\x00", 3)));      // odd length
  double deadline = plat_monotonic_ms() + 5000;
  while (received_.size() < 4 && plat_monotonic_ms() < deadline) server_.Poll();
  ASSERT_EQ(received_.size(), 4u);
  EXPECT_EQ(received_[0].name, "Tool");
  EXPECT_EQ(received_[0].units,
            (std::vector<unsigned short>{0xFFFE, 0x41, 0x42, 0}));
  EXPECT_EQ(received_[1].bytes, "plain");
  EXPECT_EQ(received_[2].units, (std::vector<unsigned short>{0xFFFE, 0x43, 0}));
  EXPECT_EQ(received_[3].units, (std::vector<unsigned short>{0xFFFE, 0}));

  // Texts and raw packets go out in order.
  server_.SendText("Tool", "one");
  server_.SendPacket("Tool", "t\0o", 3);
  server_.SendText("Nobody", "lost");
  ASSERT_TRUE(NextEvent(&c, &ev));
  EXPECT_EQ(ev.text, "one");
  ASSERT_TRUE(NextEvent(&c, &ev));
  EXPECT_EQ(ev.text, std::string("t\0o", 3));
}

TEST_F(TransportTest, ConnectionWithoutHandlerIsClosed) {
  DebugClient c;
  ASSERT_TRUE(Attach(&c, "Unhandled"));
  PollFor(50);
  DebugEvent ev;
  // Takes the events sent before the close, so that the connection state is read once the stream
  // has run dry.
  while (c.Next(&ev, 100)) {
  }
  EXPECT_FALSE(c.IsConnected());
  EXPECT_FALSE(server_.IsConnected("Unhandled"));
}

TEST_F(TransportTest, SilentPeerIsDroppedAfterTheHelloTimeOut) {
  server_.RegisterHandler("Tool", &received_, record);
  // Connects but sends only part of a hello.
  NetSocket silent = NetSocket::StartConnect(
      net_make_address(INADDR_LOOPBACK, (uint16_t)port_));
  ASSERT_TRUE(silent.IsWritable(5000));
  size_t sent = 0;
  ASSERT_EQ(silent.SendSome("\0\0\xFE\xDC", 4, &sent), NET_IO_DONE);
  // Gives the server time to take this connection first; otherwise the client's hello below might
  // be served before it.
  PollFor(100);
  // While the half hello is pending, no other hello is taken...
  DebugClient c;
  ASSERT_TRUE(c.Listen(INADDR_LOOPBACK, 0));
  ASSERT_TRUE(c.SendHello(net_make_address(INADDR_LOOPBACK, (uint16_t)port_),
                          "Tool", 5000, kDebugHelloMagic));
  PollFor(200);
  EXPECT_FALSE(c.AcceptIfReady(0));
  // ... until the time-out gives up on it.
  double deadline =
      plat_monotonic_ms() + LuaNetworkServerImpl::kHelloTimeoutMs + 3000;
  bool attached = false;
  // The silent socket stays open throughout, so it is the time-out that frees the server; the
  // deadline allows 3 seconds beyond it.
  while (!attached && plat_monotonic_ms() < deadline) {
    server_.Poll();
    attached = c.AcceptIfReady(1);
  }
  EXPECT_TRUE(attached);
}

TEST_F(TransportTest, RefusedConnectBackLetsTheNextHelloIn) {
  server_.RegisterHandler("Tool", &received_, record);
  // A hello naming a port where nobody listens.
  NetSocket probe = NetSocket::Listen(net_make_address(INADDR_LOOPBACK, 0));
  uint16_t dead_port = probe.LocalPort();
  probe.Close();
  NetSocket s = NetSocket::StartConnect(
      net_make_address(INADDR_LOOPBACK, (uint16_t)port_));
  ASSERT_TRUE(s.IsWritable(5000));
  std::string hello = debug_hello_record(dead_port, "Tool");
  size_t sent = 0;
  ASSERT_EQ(s.SendSome(hello.data(), hello.size(), &sent), NET_IO_DONE);
  PollFor(100);
  DebugClient c;
  ASSERT_TRUE(Attach(&c, "Tool"));
}

TEST(PacketReaderTest, PiecesZeroLengthAndOversizedPackets) {
  PacketReader r(100);
  DebugPacket p;
  std::string stream =
      packet_frame("abc", 3) + packet_frame("", 0) + packet_frame("defg", 4);
  // Fed one byte at a time, the packets come out whole.
  std::vector<std::string> got;
  for (char ch : stream) {
    r.Feed(&ch, 1);
    // A zero-length frame yields no packet, so three frames give two entries.
    while (r.Next(&p) == PacketReader::PACKET) {
      got.emplace_back(p.Bytes(), p.size);
      // Two zero bytes follow every payload.
      EXPECT_EQ(p.Bytes()[p.size], '\0');
      EXPECT_EQ(p.Bytes()[p.size + 1], '\0');
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "defg"}));
  EXPECT_EQ(r.Pending(), 0u);
  // A length above the limit breaks the stream for good.
  r.Feed("\x00\x00\x00\x65", 4);
  EXPECT_EQ(r.Next(&p), PacketReader::BROKEN);
  std::string ok = packet_frame("x", 1);
  r.Feed(ok.data(), ok.size());
  EXPECT_EQ(r.Next(&p), PacketReader::BROKEN);
}

// ---------------------------------------------------------------------------
// Texts

TEST(DebugTextTest, ValueTexts) {
  // Numbers carry up to 16 significant digits, so 1/3 keeps 16 threes and 0.1 stays short. Byte
  // strings escape as two hex digits (decimal 200 becomes \xc8), wide ones as four (\x00e9). A
  // coroutine and a light userdata have no text at all.
  lua_State* L = luaL_newstate();
  struct Case {
    const char* expr;
    const char* text;
  } cases[] = {
      {"nil", "'!!!NIL!!!'"},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"0.1", "0.1"},
      {"1/3", "0.3333333333333333"},
      {"2^60", "1.152921504606847e+18"},
      {"'plain'", "\"plain\""},
      {"'q\"b\\\\'", "\"q\\\"b\\\\\""},
      {"'\\7\\8\\9\\10\\11\\12\\13'", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {"'\\0\\1\\127\\200\\255'", "\"\\x00\\x01\\x7f\\xc8\\xff\""},
      {"L'wide\"\\\\'", "L\"wide\\\"\\\\\""},
      {"L'\\9\\xe9'", "L\"\\t\\x00e9\""},
      {"{}", "'!!!TABLE!!!'"},
      {"print", "'!!!CFUNCTION!!!'"},
      {"function() end", "'!!!FUNCTION!!!'"},
      {"io.stdout", "'!!!USERDATA!!!'"},
      {"coroutine.create(function() end)", ""},
  };
  luaL_openlibs(L);
  for (const Case& c : cases) {
    std::string code = std::string("return ") + c.expr;
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << c.expr;
    EXPECT_EQ(debug_value_text(L, -1), c.text) << c.expr;
    lua_pop(L, 1);
  }
  lua_pushlightuserdata(L, L);
  EXPECT_EQ(debug_value_text(L, -1), "");
  lua_close(L);
}

TEST(DebugTextTest, NamesAndOutput) {
  EXPECT_EQ(debug_normalise_name("C:\\Game\\Scripts\\Main.LUA"),
            "c:/game/scripts/main.lua");
  EXPECT_EQ(debug_short_name("c:/game/scripts/main.lua"), "main.lua");
  EXPECT_EQ(debug_short_name("main.lua"), "main.lua");
  // The quote passed in decides what is escaped: here ' gets a backslash and " does not. The
  // newline becomes a three-digit decimal escape.
  EXPECT_EQ(debug_escape_name("it's \\ \"x\"\n", '\''),
            "it\\'s \\\\ \"x\"\\010");
  // A newline is written as a backslash and a real line break; bytes 1 and 255 become \001 and
  // \255. The 8 counts all bytes of the text.
  EXPECT_EQ(debug_output_text("a\nb\"c\\\x01\xff", 8),
            "\"a\\\nb\\\"c\\\\\\001\\255\"");
}

TEST(DebugTextTest, MessageReader) {
  struct Case {
    const char* text;
    bool ok;
    size_t messages;
  } cases[] = {
      {"DebugSetLocation(\"main\", 'x.lua', 3)", true, 1},
      {"LuaServerConnect()", true, 1},
      {"A(1) B(2); C('three')", true, 3},
      {"DebugUpdateLocals(\"m\",{{'t',1,'!!!TABLE!!!'}, {,2,}, })", true, 1},
      {"CallStack={{[[f]],'function',3},\n{[[function <1:x]],'',-1},\n}", true,
       1},
      {"DebugOutput(\"a\\\nb\\001\")", true, 1},
      {"Broken(", false, 0},
      {"Broken('unterminated)", false, 0},
      {"A(1) (", false, 1},
      {"{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{", false, 0},
  };
  // Messages read before an error stay in the list: A(1) ( fails yet yields one.
  for (const Case& c : cases) {
    std::vector<DebugMessage> out;
    EXPECT_EQ(debug_parse_messages(c.text, strlen(c.text), &out), c.ok)
        << c.text;
    EXPECT_EQ(out.size(), c.messages) << c.text;
  }
  std::vector<DebugMessage> out;
  const char* locals =
      "DebugUpdateLocals(\"m\",{{'s',1,\"a\\tb\\x41\"}, {,2,}, })";
  ASSERT_TRUE(debug_parse_messages(locals, strlen(locals), &out));
  ASSERT_EQ(out[0].args.size(), 2u);
  EXPECT_EQ(out[0].args[0].value, "m");
  const DebugTextItem& rows = out[0].args[1];
  ASSERT_EQ(rows.fields.size(), 2u);
  // value is the decoded string, with \x41 as A; text is the literal just as it was sent.
  EXPECT_EQ(rows.fields[0].fields[2].value, "a\tbA");
  EXPECT_EQ(rows.fields[0].fields[2].text, "\"a\\tb\\x41\"");
  // A leading comma makes an EMPTY first field, so the 2 keeps its second place.
  EXPECT_EQ(rows.fields[1].fields[0].kind, DebugTextItem::EMPTY);
  // Reads back the form debug_output_text writes: backslash and line break give a newline, \001
  // one byte, and \" a quote.
  const char* output = "DebugOutput(\"a\\\nb\\001\\\"\")";
  out.clear();
  ASSERT_TRUE(debug_parse_messages(output, strlen(output), &out));
  EXPECT_EQ(out[0].args[0].value, "a\nb\001\"");
}

}  // namespace
