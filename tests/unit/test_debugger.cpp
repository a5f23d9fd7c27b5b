// The remote debugging server end to end over loopback: a host thread runs
// a script under the server, the test plays the debugger with the protocol
// client.  Every wait is bounded, every port is picked by the system.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brindle/LuaRemoteDebuggingServer.h"
#include "debugger/debug_client.h"
#include "debugger/debug_server_internal.h"
#include "debugger/debug_text.h"
#include "debugger/network_server.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "platform/platform.h"

using Brindle::LuaRemoteDebuggingServer;

namespace {

const int kWaitMs = 10000;  // upper bound for any single expected event

std::mutex g_log_mutex;
std::string g_log;

void capture_log(const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log += text;
}

std::string log_text() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

sockaddr_in loopback(int port) {
  return net_make_address(INADDR_LOOPBACK, (uint16_t)port);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Ends the process when a test hangs, so that no run waits forever.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds),
                        [this] { return done_; })) {
        fprintf(stderr, "debugger test timed out\n");
        abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A host program on its own thread: it creates the server and a state,
// registers the state as "main", pumps packets until told to run the
// script, runs it, then pumps until told to stop.  Every server call is
// made on this thread.
class Host {
 public:
  std::string script_path;
  std::string connection_file;
  std::function<void(lua_State*)> before_run;  // on the host thread
  std::function<void(lua_State*)> after_run;

  std::atomic<int> port{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::atomic<int> status{-1};
  std::atomic<long> pumps{0};
  bool wait_for_debugger = false;

  void Start() {
    thread_ = std::thread([this] { Run(); });
    while (port.load() == 0 && !finished.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Join() {
    go = true;
    stop = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Host() { Join(); }

 private:
  static int pump(lua_State*) {
    LuaRemoteDebuggingServer::ProcessPackets();
    return 0;
  }

  void Run() {
    LuaRemoteDebuggingServer::Initialize(connection_file.c_str());
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "pump", pump);
    LuaRemoteDebuggingServer::RegisterState("main", L);
    port = LuaRemoteDebuggingServer::GetListenPort();
    if (wait_for_debugger) {
      LuaRemoteDebuggingServer::WaitForDebuggerConnection();
    } else {
      while (!go.load()) {
        LuaRemoteDebuggingServer::ProcessPackets();
        pumps++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (before_run) before_run(L);
    if (!script_path.empty()) {
      int st = luaL_loadfile(L, script_path.c_str());
      if (st == 0) st = lua_pcall(L, 0, 0, 0);
      if (st != 0) fprintf(stderr, "host: %s\n", lua_tostring(L, -1));
      status = st;
    }
    if (after_run) after_run(L);
    finished = true;
    while (!stop.load()) {
      LuaRemoteDebuggingServer::ProcessPackets();
      pumps++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    LuaRemoteDebuggingServer::Shutdown();
    lua_close(L);
    port = 0;
  }

  std::thread thread_;
};

// The debugger's side: attaches through the hello and reads messages.
class Debugger {
 public:
  DebugClient client;
  std::vector<std::string> skipped;

  bool Attach(int port, const char* name = "LuaDebugger") {
    if (!client.Listen(INADDR_LOOPBACK, 0)) return false;
    if (!client.SendHello(loopback(port), name, kWaitMs, kDebugHelloMagic))
      return false;
    double deadline = plat_monotonic_ms() + kWaitMs;
    while (!client.AcceptIfReady(20))
      if (plat_monotonic_ms() > deadline) return false;
    return true;
  }

  // The next message, or "" after the time-out.
  DebugEvent Next(int timeout_ms = kWaitMs) {
    DebugEvent ev;
    if (!client.Next(&ev, timeout_ms)) ev.text.clear();
    return ev;
  }

  // Reads messages until one starts with prefix; the others are kept in
  // `skipped`.
  DebugEvent WaitFor(const std::string& prefix, int timeout_ms = kWaitMs) {
    double deadline = plat_monotonic_ms() + timeout_ms;
    for (;;) {
      double left = deadline - plat_monotonic_ms();
      if (left <= 0) return DebugEvent();
      DebugEvent ev = Next((int)left);
      if (ev.text.empty()) return ev;
      if (starts_with(ev.text, prefix)) return ev;
      skipped.push_back(ev.text);
    }
  }

  // Attaches, answers the handshake and switches the hook on; leaves the
  // messages of the attach reply unread.
  void Handshake(int port) {
    ASSERT_TRUE(Attach(port));
    EXPECT_EQ(Next().text, "LuaDebugger");
    EXPECT_EQ(Next().text, "LuaServerConnect()");
    ASSERT_TRUE(client.Send("LuaClientConnect()"));
    ASSERT_FALSE(WaitFor("LuaDebuggerConnect(\"main\")").text.empty());
    ASSERT_TRUE(client.Send("DebugOn(\"main\")"));
    Sync();
  }

  // Returns once the host has run every command sent before.
  void Sync() {
    ASSERT_TRUE(client.Send("DebugOutput('main', 'sync')"));
    ASSERT_FALSE(WaitFor("DebugOutput(\"sync\")").text.empty());
  }

  // Waits for a stop and its three updates; returns the location text.
  std::string WaitStop(std::string* locals = nullptr,
                       std::string* watches = nullptr,
                       DebugEvent* stack = nullptr) {
    DebugEvent loc = WaitFor("DebugSetLocation(");
    DebugEvent l = Next();
    DebugEvent w = Next();
    DebugEvent s = Next();
    EXPECT_TRUE(starts_with(l.text, "DebugUpdateLocals(")) << l.text;
    EXPECT_TRUE(starts_with(w.text, "DebugUpdateWatch(")) << w.text;
    EXPECT_TRUE(starts_with(s.text, "DebugUpdateCallStack(")) << s.text;
    if (locals) *locals = l.text;
    if (watches) *watches = w.text;
    if (stack) *stack = s;
    return loc.text;
  }

  bool Send(const std::string& text) { return client.Send(text); }
};

class DebuggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/BrDbgXXXXXX";  // upper case on purpose
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    host_.connection_file = dir_ + "/connections.txt";
    debug_server_forget_session();
    LuaRemoteDebuggingServer::SetListenPort(0);
    LuaRemoteDebuggingServer::SetPermittedPeers(nullptr);
    LuaRemoteDebuggingServer::SetLogSink(capture_log);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  void TearDown() override {
    // A host stopped at a line would never finish its run.
    if (dbg_.client.IsConnected()) dbg_.Send("DebugOff('main') DebugGo()");
    host_.Join();
    LuaRemoteDebuggingServer::SetLogSink(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // Writes the script as Prog.lua in the test directory and starts the
  // host with it.
  void StartHost(const std::string& script) {
    host_.script_path = dir_ + "/Prog.lua";
    FILE* f = fopen(host_.script_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    host_.Start();
    ASSERT_NE(host_.port.load(), 0);
  }

  // Starts the host, attaches, switches the hook on and lets the script
  // run into its first stop.
  void StartAttached(const std::string& script, std::string* first_stop) {
    StartHost(script);
    dbg_.Handshake(host_.port);
    host_.go = true;
    *first_stop = dbg_.WaitStop();
  }

  void WaitFinished() {
    double deadline = plat_monotonic_ms() + kWaitMs;
    while (!host_.finished.load() && plat_monotonic_ms() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(host_.finished.load());
  }

  Watchdog watchdog_{120};
  std::string dir_;
  Host host_;
  Debugger dbg_;
};

std::string location(int line) {
  return "DebugSetLocation(\"main\", 'prog.lua', " + std::to_string(line) + ")";
}

// ---------------------------------------------------------------------------
// Attaching

TEST_F(DebuggerTest, AttachSendsNameSourcesStatesAndWritesConnectionFile) {
  const std::string script = "local a = 1\nlocal b = 2\n";
  StartHost(script);
  ASSERT_TRUE(dbg_.Attach(host_.port));
  EXPECT_EQ(dbg_.Next().text, "LuaDebugger");
  EXPECT_EQ(dbg_.Next().text, "LuaServerConnect()");

  // The connection file names the debugger at the port of its hello.
  FILE* f = fopen(host_.connection_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "LuaDebugger\n127.0.0.1:" +
                                     std::to_string(dbg_.client.ListenPort()) +
                                     "\n");
  EXPECT_NE(log_text().find("LuaNetworkServerImpl: Incoming connection "
                            "request from [127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(log_text().find("LuaNetworkServerImpl: Connection made to "
                            "[127.0.0.1:" +
                            std::to_string(dbg_.client.ListenPort()) + "]\n"),
            std::string::npos);

  // Before the script runs nothing is attached yet; run it without the
  // hook, so that loading attaches the file, then ask for the reply.
  // The file is sent as soon as the script is loaded, and again with
  // every attach reply.  Its name is normalised (lower case); it was read
  // by its real name, which has upper-case letters.
  host_.go = true;
  WaitFinished();
  std::string norm = debug_normalise_name((dir_ + "/Prog.lua").c_str());
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      ASSERT_TRUE(dbg_.Send("LuaClientConnect()"));
    }
    DebugEvent file = dbg_.Next();
    EXPECT_EQ(file.text, "DebugSendFile('" + norm + "')");
    EXPECT_TRUE(file.has_raw);
    EXPECT_EQ(file.raw, script);
  }
  EXPECT_EQ(dbg_.Next().text, "LuaDebuggerConnect(\"main\")");
}

TEST_F(DebuggerTest, DebugOnStopsAtTheNextLineWithZeroBasedLine) {
  std::string stop;
  StartAttached("local a = 1\nlocal b = 2\nlocal c = 3\n", &stop);
  EXPECT_EQ(stop, location(0));
  ASSERT_TRUE(dbg_.Send("DebugStepInto()"));
  EXPECT_EQ(dbg_.WaitStop(), location(1));
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

TEST_F(DebuggerTest, WaitForDebuggerConnectionStopsAtTheFirstLine) {
  host_.wait_for_debugger = true;
  StartHost("x = 1\nx = 2\n");
  dbg_.Handshake(host_.port);
  EXPECT_EQ(dbg_.WaitStop(), location(0));
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
}

// ---------------------------------------------------------------------------
// Stepping

// Zero-based lines:      0                 1                  2
const char kSteps[] =
    "local function g()\n  local q = 1\n  return q\n"
    // 3      4                      5                  6
    "end\nlocal function f(a)\n  local b = g()\n  return b + a\n"
    // 7     8                9                 10
    "end\nlocal x = f(1)\nlocal y = x + 1\ndone = y\n";

struct StepCase {
  const char* name;
  std::vector<const char*> commands;  // each followed by one stop
  int breakpoint;                     // zero-based line, -1 for none
  std::vector<int> stops;             // the lines of those stops
};

class StepTest : public DebuggerTest,
                 public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepTest, StopsWhereExpected) {
  const StepCase& c = GetParam();
  std::string stop;
  StartAttached(kSteps, &stop);
  EXPECT_EQ(stop, location(3));  // the first instruction: closure g
  if (c.breakpoint >= 0) {
    ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('Prog.lua', " +
                          std::to_string(c.breakpoint) + ", true)"));
  }
  // Walk to line 8 (the call of f) first.
  ASSERT_TRUE(dbg_.Send("DebugStepOver()"));
  EXPECT_EQ(dbg_.WaitStop(), location(7));
  ASSERT_TRUE(dbg_.Send("DebugStepOver()"));
  EXPECT_EQ(dbg_.WaitStop(), location(8));
  ASSERT_EQ(c.commands.size(), c.stops.size());
  for (size_t i = 0; i < c.commands.size(); i++) {
    ASSERT_TRUE(dbg_.Send(c.commands[i]));
    EXPECT_EQ(dbg_.WaitStop(), location(c.stops[i]))
        << c.name << ", step " << i;
  }
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', 1, false) DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepTest,
    ::testing::Values(
        // Over a call: the next line of the same function.
        StepCase{"over", {"DebugStepOver()", "DebugStepOver()"}, -1, {9, 10}},
        // Into a call, then into the nested call.
        StepCase{"into", {"DebugStepInto()", "DebugStepInto()"}, -1, {5, 1}},
        // Out of g: the first line after its return, in f.
        StepCase{"out of nested",
                 {"DebugStepInto()", "DebugStepInto()", "DebugStepOut()"},
                 -1,
                 {5, 1, 6}},
        // Over the return of g: the caller's next line.
        StepCase{"over a return",
                 {"DebugStepInto()", "DebugStepInto()", "DebugStepOver()",
                  "DebugStepOver()"},
                 -1,
                 {5, 1, 2, 6}},
        // A breakpoint inside the called function stops a step over...
        StepCase{"over into breakpoint", {"DebugStepOver()"}, 1, {1}},
        // ... and a step out.
        StepCase{"out into breakpoint",
                 {"DebugStepInto()", "DebugStepOut()"},
                 1,
                 {5, 1}},
        // Running freely up to a breakpoint.
        StepCase{"go to breakpoint", {"DebugGo()"}, 1, {1}}),
    [](const ::testing::TestParamInfo<StepCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

// Zero-based lines:
//   0  bad raises an error
//   1  catch calls bad through pcall
//   2    and returns
//   3  last tail-calls catch
const char kErrorSteps[] =
    "local function bad() error('x') end\n"
    "local function catch() local ok = pcall(bad)\n  return ok end\n"
    "local function last() return catch() end\n"
    // 4                    5                   6
    "local ok = pcall(bad)\nlocal c = catch()\nlocal d = last()\n"
    // 7
    "done = true\n";

// Errors unwind frames without return events; stepping must still end.
// The breakpoint of each case is where its commands start.
class ErrorStepTest : public DebuggerTest,
                      public ::testing::WithParamInterface<StepCase> {};

TEST_P(ErrorStepTest, StopsWhereExpected) {
  const StepCase& c = GetParam();
  std::string stop;
  StartAttached(kErrorSteps, &stop);
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', " +
                        std::to_string(c.breakpoint) + ", true) DebugGo()"));
  EXPECT_EQ(dbg_.WaitStop(), location(c.breakpoint));
  for (size_t i = 0; i < c.commands.size(); i++) {
    ASSERT_TRUE(dbg_.Send(c.commands[i]));
    EXPECT_EQ(dbg_.WaitStop(), location(c.stops[i]))
        << c.name << ", step " << i;
  }
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorStepTest,
    ::testing::Values(
        StepCase{"over a caught error", {"DebugStepOver()"}, 4, {5}},
        StepCase{"over a call catching an error",
                 {"DebugStepOver()", "DebugStepOver()"},
                 4,
                 {5, 6}},
        StepCase{"out of a function catching an error",
                 {"DebugStepInto()", "DebugStepOut()"},
                 5,
                 {1, 6}},
        // A tail call still ends the step only when it returns.
        StepCase{"over a tail call catching an error",
                 {"DebugStepInto()", "DebugStepOver()"},
                 6,
                 {3, 7}}),
    [](const ::testing::TestParamInfo<StepCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

TEST_F(DebuggerTest, OneLineRunTwiceStopsOnce) {
  std::string stop;
  StartAttached("local s = 0\nfor i = 1, 3 do s = s + i end\ndone = s\n",
                &stop);
  EXPECT_EQ(stop, location(0));
  ASSERT_TRUE(dbg_.Send("DebugStepInto()"));
  EXPECT_EQ(dbg_.WaitStop(), location(1));
  // The loop jumps back to line 1 twice more; the next stop is line 2.
  ASSERT_TRUE(dbg_.Send("DebugStepInto()"));
  EXPECT_EQ(dbg_.WaitStop(), location(2));
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
}

TEST_F(DebuggerTest, BreakpointWithFullPathNeverMatches) {
  std::string stop;
  StartAttached("local a = 1\nlocal b = 2\nlocal c = 3\ndone = true\n", &stop);
  std::string full = dir_ + "/Prog.lua";
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint(" + debug_quote(full) +
                        ", 2, true) DebugSetBreakpoint('PROG.LUA', 3, true) "
                        "DebugGo()"));
  EXPECT_EQ(dbg_.WaitStop(), location(3));
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
}

// ---------------------------------------------------------------------------
// Locals, expansion, watches, variables

const char kTables[] =
    "local t = { b = 2, a = { x = 1 }, [1] = 'one' }\n"
    "local tx = { 5 }\n"
    "local n = nil\n"
    "a = 5\n"
    "done = true\n";

class InspectTest : public DebuggerTest {
 protected:
  void SetUp() override {
    DebuggerTest::SetUp();
    std::string stop;
    StartAttached(kTables, &stop);
    ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', 4, true) DebugGo()"));
    ASSERT_EQ(dbg_.WaitStop(), location(4));
  }
  void TearDown() override {
    dbg_.Send("DebugGo()");
    WaitFinished();
    DebuggerTest::TearDown();
  }
  std::string Locals(const std::string& command) {
    EXPECT_TRUE(dbg_.Send(command));
    return dbg_.WaitFor("DebugUpdateLocals(").text;
  }
  std::string Watches(const std::string& command) {
    EXPECT_TRUE(dbg_.Send(command + " DebugReadWatchVariables('main')"));
    return dbg_.WaitFor("DebugUpdateWatch(").text;
  }
};

TEST_F(InspectTest, LocalsAndTheirExpansion) {
  const std::string plain =
      "DebugUpdateLocals(\"main\",{{'t',1,'!!!TABLE!!!'}, "
      "{'tx',1,'!!!TABLE!!!'}, {'n',1,'!!!NIL!!!'}, })";
  // No "(*temporary)" slots, no expansion while nothing is opened.
  EXPECT_EQ(Locals("DebugReadLocalVariables('main')"), plain);
  // Opening t lists the children of every table local at depth 2, sorted
  // by key text ('"' sorts before '1').
  EXPECT_EQ(Locals("DebugAddLocalExpandIdent('main', 0, 't')"),
            "DebugUpdateLocals(\"main\",{{'t',1,'!!!TABLE!!!'}, "
            "{\"a\",2,'!!!TABLE!!!'}, {\"b\",2,2}, {1,2,\"one\"}, "
            "{'tx',1,'!!!TABLE!!!'}, {1,2,5}, {'n',1,'!!!NIL!!!'}, })");
  // t.a's children appear once t.a is opened too.
  EXPECT_EQ(Locals("DebugAddLocalExpandIdent('main', 0, 't.a')"),
            "DebugUpdateLocals(\"main\",{{'t',1,'!!!TABLE!!!'}, "
            "{\"a\",2,'!!!TABLE!!!'}, {\"x\",3,1}, {\"b\",2,2}, "
            "{1,2,\"one\"}, {'tx',1,'!!!TABLE!!!'}, {1,2,5}, "
            "{'n',1,'!!!NIL!!!'}, })");
  // Closing t closes t.a and tx (every identifier starting with "t").
  Locals("DebugAddLocalExpandIdent('main', 0, 'tx')");
  EXPECT_EQ(Locals("DebugRemoveLocalExpandIdent('main', 0, 't')"), plain);
}

TEST_F(InspectTest, WatchesResolveLocalsGlobalsAndMissingPaths) {
  // a is the number 5: a.b does not exist.
  EXPECT_EQ(Watches("DebugAddWatch('main', 0, 'a.b')"),
            "DebugUpdateWatch(\"main\",{{'a.b',1,'!!!NIL!!!'}, })");
  EXPECT_EQ(Watches("DebugAddWatch('main', 1, 'a') DebugAddWatch('main', 2, "
                    "'t.a.x') DebugAddWatch('main', 9, 't.1')"),
            "DebugUpdateWatch(\"main\",{{'a.b',1,'!!!NIL!!!'}, {'a',1,5}, "
            "{'t.a.x',1,1}, {'t.1',1,\"one\"}, })");
  // Position 1 of four watches: replaced in place.
  EXPECT_EQ(Watches("DebugAddWatch('main', 1, 'tx') DebugRemoveWatch('main', "
                    "2) DebugRemoveWatch('main', 7)"),
            "DebugUpdateWatch(\"main\",{{'a.b',1,'!!!NIL!!!'}, "
            "{'tx',1,'!!!TABLE!!!'}, {'t.1',1,\"one\"}, })");
  // Opening a watch lists its children; each watch has its own list.
  EXPECT_TRUE(dbg_.Send("DebugAddWatchExpandIdent('main', 1, 'tx')"));
  EXPECT_EQ(dbg_.WaitFor("DebugUpdateWatch(").text,
            "DebugUpdateWatch(\"main\",{{'a.b',1,'!!!NIL!!!'}, "
            "{'tx',1,'!!!TABLE!!!'}, {1,2,5}, {'t.1',1,\"one\"}, })");
  EXPECT_TRUE(dbg_.Send("DebugRemoveWatchExpandIdent('main', 1, 't')"));
  EXPECT_EQ(dbg_.WaitFor("DebugUpdateWatch(").text,
            "DebugUpdateWatch(\"main\",{{'a.b',1,'!!!NIL!!!'}, "
            "{'tx',1,'!!!TABLE!!!'}, {'t.1',1,\"one\"}, })");
}

TEST_F(InspectTest, WatchEndingInADotIsTheValueItself) {
  EXPECT_EQ(Watches("DebugAddWatch('main', 0, 'a.') DebugAddWatch('main', 1, "
                    "'tx.') DebugAddWatch('main', 2, 'n.') DebugAddWatch("
                    "'main', 3, 't.99999999999999999999.x')"),
            "DebugUpdateWatch(\"main\",{{'a.',1,5}, {'tx.',1,'!!!TABLE!!!'}, "
            "{'n.',1,'!!!NIL!!!'}, {'t.99999999999999999999.x',1,'!!!NIL!!!'}, "
            "})");
}

TEST_F(InspectTest, CommandsForUnknownStatesDoNothing) {
  dbg_.skipped.clear();
  EXPECT_TRUE(
      dbg_.Send("DebugReadLocalVariables('other') "
                "DebugAddWatch('other', 0, 'a') "
                "DebugReadWatchVariables('main')"));
  EXPECT_EQ(dbg_.WaitFor("DebugUpdateWatch(").text,
            "DebugUpdateWatch(\"main\",{})");
  EXPECT_TRUE(dbg_.skipped.empty());
}

TEST_F(DebuggerTest, SetVariableAssignsLocalsAndCreatesMissingTables) {
  std::string result;
  host_.after_run = [&result](lua_State* L) {
    luaL_dostring(L,
                  "return string.format('%s %s %s %s %s', tostring(p.q), "
                  "tostring(p.s), tostring(done), tostring(keep), "
                  "tostring(marker))");
    result = lua_tostring(L, -1);
    lua_pop(L, 1);
  };
  std::string stop;
  StartAttached("local y = 1\nkeep = 'old'\ndone = y\n", &stop);
  ASSERT_TRUE(dbg_.Send("DebugStepOver()"));
  EXPECT_EQ(dbg_.WaitStop(), location(1));
  ASSERT_TRUE(dbg_.Send(
      "DebugSetVariable('main', 'p.q', 7) "
      "DebugSetVariable('main', 'p.s', 'hi\\0ignored') "
      "DebugSetVariable('main', 'y', 42) "
      "DebugSetVariable('main', 'keep', {}) "  // not a plain value: ignored
      "DebugDoBuffer('main', 'marker = 1 + 1') "
      "DebugDoBuffer('main', 'this is not script text') "
      "DebugDoBuffer('main', 'error(\"ignored\")') "
      "DebugReadLocalVariables('main')"));
  EXPECT_EQ(dbg_.WaitFor("DebugUpdateLocals(").text,
            "DebugUpdateLocals(\"main\",{{'y',1,42}, })");
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
  // The result is read on the host thread after the run.
  host_.Join();
  EXPECT_EQ(result, "7 hi 42 old 2");
}

TEST_F(DebuggerTest, CommandsForASuspendedCoroutineLeaveItIntact) {
  // A registered coroutine that has yielded cannot run code itself; the
  // assignment's metamethod and the buffer run beside it.
  std::atomic<bool> registered{false}, commands_done{false};
  std::string result;
  host_.before_run = [&](lua_State* L) {
    lua_State* co = lua_newthread(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "co_thread");
    lua_sethook(co, nullptr, 0, 0);  // not the debugger's: it never stops
    ASSERT_EQ(luaL_loadstring(co,
                              "setmetatable(_G, {__newindex = function(t, k, "
                              "v) rawset(t, k, v) end})\n"
                              "local a = coroutine.yield()\n"
                              "return a .. ' ' .. g.x .. ' ' .. y"),
              0);
    ASSERT_EQ(lua_resume(co, 0), LUA_YIELD);
    lua_settop(co, 0);
    LuaRemoteDebuggingServer::RegisterState("co", co);
    registered = true;
    double deadline = plat_monotonic_ms() + kWaitMs;
    while (!commands_done.load() && plat_monotonic_ms() < deadline) {
      LuaRemoteDebuggingServer::ProcessPackets();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lua_pushstring(co, "resumed");
    int st = lua_resume(co, 1);
    const char* text = lua_tostring(co, -1);
    result = std::to_string(st) + ": " + (text != nullptr ? text : "?");
  };
  StartHost("");
  dbg_.Handshake(host_.port);
  ASSERT_TRUE(dbg_.Send("DebugOff('main') DebugGo()"));
  host_.go = true;
  double deadline = plat_monotonic_ms() + kWaitMs;
  while (!registered.load() && plat_monotonic_ms() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(
      dbg_.Send("DebugSetVariable('co', 'g.x', 5) DebugDoBuffer('co', 'y = 1') "
                "DebugReadLocalVariables('co')"));
  // The coroutine's own frame, not one left over from the metamethod.
  EXPECT_EQ(dbg_.WaitFor("DebugUpdateLocals(").text,
            "DebugUpdateLocals(\"co\",{})");
  dbg_.Sync();
  commands_done = true;
  WaitFinished();
  host_.Join();
  EXPECT_EQ(result, "0: resumed 5 1");
}

TEST_F(DebuggerTest, CallStackOfThirtyLevelsKeepsTwelvePlusTen) {
  std::string stop;
  StartAttached(
      "local function rec(n)\n  if n == 0 then\n    done = true\n"
      "    return\n  end\n  rec(n - 1)\nend\nrec(28)\n",
      &stop);
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', 2, true) DebugGo()"));
  DebugEvent stack;
  EXPECT_EQ(dbg_.WaitStop(nullptr, nullptr, &stack), location(2));
  EXPECT_EQ(stack.text, "DebugUpdateCallStack(\"main\")");
  ASSERT_TRUE(stack.has_raw);
  // Levels 0 to 27 are rec called through its upvalue, level 28 rec
  // called as a local from the main chunk, level 29 the main chunk.
  std::string src = dir_ + "/Prog.lua";
  std::string expected = "CallStack={";
  for (int level = 0; level < 30; level++) {
    if (level >= 12 && level < 20) continue;
    if (level < 28) {
      expected += "{[[function <1:" + src + "]],''," +
                  (level == 0 ? "3" : "6") + "},\n";
    } else if (level == 28) {
      expected += "{[[rec]],'function',6},\n";
    } else {
      expected += "{[[" + src + "]], 'main chunk',8},\n";
    }
  }
  expected += "}";
  EXPECT_EQ(stack.raw, expected);
  std::vector<DebugMessage> parsed;
  EXPECT_TRUE(
      debug_parse_messages(stack.raw.data(), stack.raw.size(), &parsed));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].args[0].fields.size(), 22u);
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
}

TEST_F(DebuggerTest, OutputAndWideCommandText) {
  StartHost("done = true\n");
  dbg_.Handshake(host_.port);
  // DebugOutput escapes line feeds, quotes, backslashes and other bytes.
  ASSERT_TRUE(dbg_.Send("DebugOutput('main', 'a\\nb\"c\\\\d\\1e')"));
  EXPECT_EQ(dbg_.WaitFor("DebugOutput(").text,
            "DebugOutput(\"a\\\nb\\\"c\\\\d\\001e\")");
  // A payload starting FF FE is 16-bit text in network order.
  std::string text = "DebugOutput('main', 'wide')";
  std::string wide = "\xFF\xFE";
  for (char c : text) {
    wide += '\0';
    wide += c;
  }
  ASSERT_TRUE(dbg_.client.Send(wide));
  EXPECT_EQ(dbg_.WaitFor("DebugOutput(").text, "DebugOutput(\"wide\")");
}

// ---------------------------------------------------------------------------
// Handshake and permitted peers

TEST_F(DebuggerTest, HelloWithWrongMagicIsDroppedAndTheNextIsServed) {
  StartHost("");
  Debugger bad;
  ASSERT_TRUE(bad.client.Listen(INADDR_LOOPBACK, 0));
  ASSERT_TRUE(bad.client.SendHello(loopback(host_.port), "LuaDebugger", kWaitMs,
                                   0x12345678));
  EXPECT_FALSE(bad.client.AcceptIfReady(300));
  ASSERT_TRUE(dbg_.Attach(host_.port));
  EXPECT_EQ(dbg_.Next().text, "LuaDebugger");
  EXPECT_NE(log_text().find("not a debugger hello"), std::string::npos);
}

TEST_F(DebuggerTest, SecondHelloWithTheSameNameReplacesTheFirst) {
  StartHost("");
  Debugger first;
  ASSERT_TRUE(first.Attach(host_.port));
  EXPECT_EQ(first.Next().text, "LuaDebugger");
  EXPECT_EQ(first.Next().text, "LuaServerConnect()");
  ASSERT_TRUE(dbg_.Attach(host_.port));
  EXPECT_EQ(dbg_.Next().text, "LuaDebugger");
  EXPECT_EQ(dbg_.Next().text, "LuaServerConnect()");
  // The first connection was closed by the host.
  DebugEvent ev;
  EXPECT_FALSE(first.client.Next(&ev, 2000));
  EXPECT_FALSE(first.client.IsConnected());
  FILE* f = fopen(host_.connection_file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "LuaDebugger\n127.0.0.1:" +
                                     std::to_string(dbg_.client.ListenPort()) +
                                     "\n");
}

TEST_F(DebuggerTest, PeerOutsideThePermittedSetIsIgnored) {
  ASSERT_TRUE(LuaRemoteDebuggingServer::SetPermittedPeers("10.200.0.1"));
  EXPECT_FALSE(LuaRemoteDebuggingServer::SetPermittedPeers("no.such.host."));
  // A remembered endpoint outside the set is not connected either.
  FILE* f = fopen(host_.connection_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("Elsewhere\n10.200.0.2:4000\n", f);
  fclose(f);
  StartHost("");
  ASSERT_TRUE(dbg_.client.Listen(INADDR_LOOPBACK, 0));
  ASSERT_TRUE(dbg_.client.SendHello(loopback(host_.port), "LuaDebugger",
                                    kWaitMs, kDebugHelloMagic));
  EXPECT_FALSE(dbg_.client.AcceptIfReady(500));
  std::string log = log_text();
  EXPECT_NE(log.find("Ignoring [10.200.0.2:4000]: not a permitted peer"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Ignoring [127.0.0.1:"), std::string::npos) << log;
}

TEST_F(DebuggerTest, ConnectionFileEndpointsAreReconnected) {
  ASSERT_TRUE(dbg_.client.Listen(INADDR_LOOPBACK, 0));
  FILE* f = fopen(host_.connection_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "  LuaDebugger \t\r\n 127.0.0.1:%u\n\nIgnored\n127.0.0.1:1\n",
          (unsigned)dbg_.client.ListenPort());
  fclose(f);
  StartHost("");
  double deadline = plat_monotonic_ms() + kWaitMs;
  while (!dbg_.client.AcceptIfReady(20) && plat_monotonic_ms() < deadline) {
  }
  EXPECT_EQ(dbg_.Next().text, "LuaDebugger");
  EXPECT_EQ(dbg_.Next().text, "LuaServerConnect()");
}

// ---------------------------------------------------------------------------
// Bad input and vanishing debuggers

TEST_F(DebuggerTest, MalformedOversizedAndTruncatedPacketsNeverStopTheHost) {
  StartHost("");
  dbg_.Handshake(host_.port);
  auto host_keeps_pumping = [this] {
    long before = host_.pumps.load();
    double deadline = plat_monotonic_ms() + kWaitMs;
    while (host_.pumps.load() < before + 20 && plat_monotonic_ms() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return host_.pumps.load() >= before + 20;
  };
  ASSERT_TRUE(dbg_.Send("this is (not script text"));
  ASSERT_TRUE(dbg_.Send(std::string("\x01\x02\x00\xff\x80 binary", 12)));
  ASSERT_TRUE(dbg_.Send("\xFF\xFE"));              // wide, empty
  ASSERT_TRUE(dbg_.Send("\xFF\xFE\x00"));          // wide, odd length
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint()"));  // missing arguments
  ASSERT_TRUE(dbg_.Send("DebugAddWatch('main', -1, {})"));
  ASSERT_TRUE(dbg_.Send("DebugOn(nil) DebugOff(1) DebugSetVariable()"));
  ASSERT_TRUE(dbg_.Send("while true do"));
  ASSERT_TRUE(dbg_.Send(""));  // length 0: carries nothing
  dbg_.Sync();
  EXPECT_TRUE(host_keeps_pumping());

  // Half a packet waits for its rest without holding the host up.
  std::string command = "DebugOutput('main', 'late')";
  std::string framed = packet_frame(command.data(), command.size());
  ASSERT_TRUE(dbg_.client.SendRaw(framed.substr(0, 2)));
  EXPECT_TRUE(host_keeps_pumping());
  ASSERT_TRUE(dbg_.client.SendRaw(framed.substr(2, 10)));
  EXPECT_TRUE(host_keeps_pumping());
  ASSERT_TRUE(dbg_.client.SendRaw(framed.substr(12)));
  EXPECT_EQ(dbg_.WaitFor("DebugOutput(").text, "DebugOutput(\"late\")");

  // A length beyond the limit drops the connection.
  ASSERT_TRUE(dbg_.client.SendRaw(std::string("\xFF\xFF\xFF\xF0xyz", 7)));
  DebugEvent ev;
  EXPECT_FALSE(dbg_.client.Next(&ev, kWaitMs));
  EXPECT_FALSE(dbg_.client.IsConnected());
  EXPECT_TRUE(host_keeps_pumping());
  EXPECT_NE(log_text().find("packet too large"), std::string::npos);

  // A fresh debugger is served afterwards.
  Debugger again;
  again.Handshake(host_.port);
  again.Send("DebugOff('main') DebugGo()");
  again.Sync();
}

TEST_F(DebuggerTest, HostGoesOnWhenTheDebuggerDisappearsWhileRunning) {
  std::string stop;
  StartAttached(
      "for i = 1, 200 do\n  pump()\n  local t = {}\nend\ndone = true\n", &stop);
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  dbg_.client.Close();
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

TEST_F(DebuggerTest, PausedHostWaitsForTheNextDebugger) {
  std::string stop;
  StartAttached("local a = 1\ndone = a\n", &stop);
  EXPECT_EQ(stop, location(0));
  dbg_.client.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(host_.finished.load());
  // A new debugger attaches to the paused host and resumes it.
  Debugger again;
  again.Handshake(host_.port);
  ASSERT_TRUE(again.Send("DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

void pump_hook(lua_State*, lua_Debug*) {
  LuaRemoteDebuggingServer::ProcessPackets();
}

TEST_F(DebuggerTest, DebugOffGivesTheHostItsHookBack) {
  // The host keeps the network pumped with a hook of its own while the
  // script runs; a debugger's hook replaces it until "DebugOff".
  host_.before_run = [](lua_State* L) {
    lua_sethook(L, pump_hook, LUA_MASKCOUNT, 1000);
  };
  StartHost("running = true\nwhile running do end\ndone = true\n");
  host_.go = true;
  // Stopped by now (the stop came while the handshake waited).
  dbg_.Handshake(host_.port);
  ASSERT_TRUE(dbg_.Send("DebugOff('main') DebugGo()"));
  dbg_.Sync();
  dbg_.client.Close();
  // Only the host's hook pumps now: the next debugger can attach.
  Debugger again;
  again.Handshake(host_.port);
  ASSERT_TRUE(again.Send(
      "DebugSetVariable('main', 'running', nil) DebugOff('main') DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

TEST_F(DebuggerTest, AttachReplyReportsTheCurrentLocation) {
  std::string stop;
  StartAttached("local a = 1\nlocal b = 2\n", &stop);
  ASSERT_TRUE(dbg_.Send("LuaClientConnect()"));
  std::string norm = debug_normalise_name((dir_ + "/Prog.lua").c_str());
  EXPECT_EQ(dbg_.WaitFor("DebugSetLocation(").text,
            "DebugSetLocation('main', '" + norm + "', 0)");
  EXPECT_TRUE(starts_with(dbg_.Next().text, "DebugUpdateLocals(\"main\""));
  EXPECT_TRUE(starts_with(dbg_.Next().text, "DebugUpdateWatch(\"main\""));
  EXPECT_TRUE(starts_with(dbg_.Next().text, "DebugUpdateCallStack(\"main\""));
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  WaitFinished();
}

TEST_F(DebuggerTest, RunningScriptCanBePausedAndGetsNewBreakpoints) {
  std::string stop;
  StartAttached(
      "running = true\nlocal n = 0\nwhile running do\n  n = n + 1\nend\n"
      "done = n\n",
      &stop);
  // Running freely without breakpoints, the script is pumped by the hook:
  // a breakpoint set now still stops it...
  ASSERT_TRUE(dbg_.Send("DebugGo()"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', 3, true)"));
  EXPECT_EQ(dbg_.WaitStop(), location(3));
  // ... and so does a pause.
  ASSERT_TRUE(dbg_.Send("DebugSetBreakpoint('prog.lua', 3, false) DebugGo()"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(host_.finished.load());
  ASSERT_TRUE(dbg_.Send("DebugBreak()"));
  std::string paused = dbg_.WaitStop();
  EXPECT_TRUE(paused == location(2) || paused == location(3)) << paused;
  ASSERT_TRUE(dbg_.Send("DebugSetVariable('main', 'running', nil) DebugGo()"));
  WaitFinished();
  EXPECT_EQ(host_.status.load(), 0);
}

}  // namespace
