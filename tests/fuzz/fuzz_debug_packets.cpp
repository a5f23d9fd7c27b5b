// libFuzzer target: bytes from a debugger, as the host receives them.
//
// The first input byte chooses what the rest goes through:
//   bit 0 = 0  the packet reader, fed in pieces of (1 << bits 1-3) bytes;
//              every complete packet is then run by the command handler,
//              and read back by the protocol's message reader
//   bit 0 = 1  the rest is one payload for the command handler as it is
//              (a payload starting FF FE is 16-bit command text)
// Commands run against a registered thread that has a small script
// stopped in it (no libraries, so command text cannot reach the process).
// Loops and allocations are bounded by a count hook and an allocation
// budget, so that every input ends.  There is no network layer: messages
// are formed but not sent.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "brindle/LuaRemoteDebuggingServer.h"
#include "debugger/debug_server_internal.h"
#include "debugger/debug_text.h"
#include "debugger/packet.h"
#include "lauxlib.h"
#include "lua.h"

namespace {

struct Budget {
  lua_Alloc inner;
  void* inner_ud;
  long long grown = 0;  // bytes since the budget was reset
  long long limit = 32ll << 20;
};

void* budget_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                   const char* name, unsigned flags) {
  Budget* b = static_cast<Budget*>(ud);
  if (nsize > osize && b->grown + (long long)(nsize - osize) > b->limit)
    return nullptr;
  void* p = b->inner(b->inner_ud, ptr, osize, nsize, name, flags);
  if (p != nullptr || nsize == 0)
    b->grown += (long long)nsize - (long long)osize;
  return p;
}

int g_steps = 0;
void count_hook(lua_State* L, lua_Debug*) {
  if (++g_steps > 200) luaL_error(L, "instruction budget exhausted");
}

Budget g_command_budget, g_thread_budget;
lua_State* g_commands = nullptr;
lua_State* g_thread = nullptr;

void limit(lua_State* L, Budget* b) {
  b->inner = lua_getallocf(L, &b->inner_ud);
  lua_setallocf(L, budget_alloc, b);
  lua_sethook(L, count_hook, LUA_MASKCOUNT, 1000);
}

void setup() {
  g_commands = debug_server_open_commands();
  limit(g_commands, &g_command_budget);
  g_thread = luaL_newstate();
  limit(g_thread, &g_thread_budget);
  Brindle::LuaRemoteDebuggingServer::RegisterState("main", g_thread);
  // Globals with nested tables for the variable paths to find.
  luaL_dostring(g_thread,
                "t = { a = { b = 1, [2] = 'two' }, s = 'x\\0y', n = 3 }\n"
                "w = L'wide' f = function() end");
}

// The hook commands would replace the thread's count hook, after which
// text run in the thread could loop for ever: they are renamed away.  (The
// command state has no table of its globals, so text can reach a command
// only by its literal name.)
template <class Unit>
void disarm(Unit* text, size_t n) {
  static const char* kNames[] = {"DebugOn", "DebugOff"};
  for (const char* name : kNames) {
    size_t len = strlen(name);
    for (size_t i = 0; i + len <= n; i++) {
      size_t k = 0;
      while (k < len && text[i + k] == (Unit)(unsigned char)name[k]) k++;
      if (k == len) text[i + 5] = (Unit)'X';
    }
  }
}

void teardown() {
  Brindle::LuaRemoteDebuggingServer::Shutdown();  // closes the commands
  lua_close(g_thread);
  debug_server_forget_session();
  g_commands = nullptr;
  g_thread = nullptr;
}

void run(unsigned short* payload) {
  if (payload[0] == 0xFFFE) {
    size_t n = 0;
    while (payload[n] != 0) n++;
    disarm(payload, n);
  } else {
    char* text = reinterpret_cast<char*>(payload);
    disarm(text, strlen(text));
  }
  g_steps = 0;
  g_command_budget.grown = 0;
  g_thread_budget.grown = 0;
  debug_server_handle_packet(payload);
  // Keep the thread's count hook: a command may have replaced it.
  lua_sethook(g_thread, count_hook, LUA_MASKCOUNT, 1000);
  lua_settop(g_thread, 0);
  lua_gc(g_commands, LUA_GCCOLLECT, 0);
  lua_gc(g_thread, LUA_GCCOLLECT, 0);
}

int one_input(const uint8_t* data, size_t size);

}  // namespace

// Every input gets fresh states, so that nothing one input leaves behind
// changes what the next one does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  setup();
  one_input(data, size);
  teardown();
  return 0;
}

namespace {

int one_input(const uint8_t* data, size_t size) {
  uint8_t mode = data[0];
  data++;
  size--;
  if (mode & 1) {
    std::vector<unsigned short> units(size / 2 + 2, 0);
    memcpy(units.data(), data, size);
    DebugPacket p;
    p.storage = units;
    p.size = size;
    if (p.IsWide()) p.WideToHostOrder();
    run(p.Units());
    return 0;
  }
  size_t piece = (size_t)1 << ((mode >> 1) & 7);
  PacketReader reader(4096);
  DebugPacket p;
  for (size_t off = 0; off < size; off += piece) {
    reader.Feed(data + off, size - off < piece ? size - off : piece);
    PacketReader::Status st;
    while ((st = reader.Next(&p)) == PacketReader::PACKET) {
      std::vector<DebugMessage> msgs;
      debug_parse_messages(p.Bytes(), p.size, &msgs);
      if (p.IsWide()) p.WideToHostOrder();
      run(p.Units());
    }
    if (st == PacketReader::BROKEN) break;
  }
  return 0;
}

}  // namespace
