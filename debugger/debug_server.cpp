// The remote debugging server: commands from the debugger, the debug hook
// with its stepping modes, and the messages that report locations, locals,
// watches, the call stack, sources and output.
//
// Commands arrive as script text over the "LuaDebugger" connection and run
// in a private command state that holds only the command functions.  The
// hook is installed on a registered thread by the "DebugOn" command; while
// the thread is stopped the hook keeps pumping the network, so the
// debugger's commands run inside it.
#include "brindle/LuaRemoteDebuggingServer.h"

#include "brindle/LuaObject.h"
#include "brindle/LuaState.h"
#include "brindle/LuaTableIterator.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "debugger/debug_server_internal.h"
#include "debugger/debug_text.h"
#include "debugger/network_server.h"
#include "lauxlib.h"
#include "lua.h"
#include "platform/platform.h"

namespace Brindle {

namespace {

const char kConnectionName[] = "LuaDebugger";

enum Mode {
  MODE_STEPOVER = 0,
  MODE_STEPINTO = 1,
  MODE_STEPOUT = 2,
  MODE_GO = 3,
  MODE_BREAK = 4
};

struct RegisteredState {
  std::string name;
  lua_State* L;
};

// A hook the host had installed on a thread before "DebugOn" replaced it
// (a thread has one hook); "DebugOff" puts it back.
struct HostHook {
  lua_State* L;
  lua_Hook hook;
  int mask;
  int count;
};

struct AttachedFile {
  std::string name;  // normalised
  std::string bytes;
};

struct Watch {
  std::string expression;
  std::vector<std::string> idents;  // opened identifiers
};

struct Location {
  bool valid = false;
  lua_State* L = nullptr;
  std::string state;
  std::string source;  // normalised
  int line = 0;        // zero-based
  unsigned source_id = 0;
};

struct Server {
  std::unique_ptr<LuaNetworkServerImpl> net;
  lua_State* commands = nullptr;
  std::vector<RegisteredState> states;
  std::vector<HostHook> host_hooks;
  std::vector<AttachedFile> files;
  Mode mode = MODE_GO;
  int depth = 0;
  // Where a step over or step out began: the thread, the index of the
  // stepped function's call frame (-1 when unknown) and that function.
  // An error unwinds frames without return events; the frame index tells
  // when the depth count has lost them.
  lua_State* step_thread = nullptr;
  int step_frame = -1;
  const void* step_function = nullptr;
  bool connected = false;
  Location current;
  std::vector<std::pair<std::string, int>> breakpoints;
  std::vector<std::string> local_expand;
  std::vector<Watch> watches;
  // Settings for the next Initialize.
  PeerFilter peers;
  int port = LuaRemoteDebuggingServer::kDefaultPort;
  // The last source seen by the line handler and its normalised form, so
  // that a run of lines in one chunk normalises the name once.
  std::string raw_source;
  std::string norm_source;
  unsigned source_id = 0;  // changes whenever norm_source does
  // Pumping from the hook while running freely.
  bool location_stale = false;
  int lines_since_check = 0;
  double last_pump = 0;
};

// One server per process.  A plain object (not a function-local static):
// the hook reaches it on every line while a debugger is attached.
Server g_server;
inline Server& server() { return g_server; }

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// Sending

bool can_send() {
  Server& s = server();
  return s.net != nullptr && s.net->FindSocket(kConnectionName) != nullptr;
}

void send_text(const std::string& text) {
  if (can_send()) server().net->SendText(kConnectionName, text.c_str());
}

void send_raw(const char* bytes, size_t n) {
  if (can_send()) server().net->SendPacket(kConnectionName, bytes, n);
}

const char* state_name_of(lua_State* L) {
  for (const RegisteredState& r : server().states)
    if (r.L == L) return r.name.c_str();
  return nullptr;
}

lua_State* state_by_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (const RegisteredState& r : server().states)
    if (r.name == name) return r.L;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Variables

// Splits a dotted path into its segments ("a.b." gives a, b and "").
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Pushes the key of a path segment: an integer when atoi gives one that is
// not 0, otherwise the segment as a string.
void push_segment_key(lua_State* L, const std::string& seg) {
  // atoi without its undefined overflow: out-of-range values saturate.
  long v = strtol(seg.c_str(), nullptr, 10);
  int n = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
  if (n != 0)
    lua_pushinteger(L, n);
  else
    lua_pushlstring(L, seg.data(), seg.size());
}

// Pushes the value of local `name` at level 0 of L and returns its index,
// or returns 0 (pushing nothing) when no active local has that name.
int push_local(lua_State* L, const std::string& name, lua_Debug* ar) {
  if (!lua_getstack(L, 0, ar)) return 0;
  for (int i = 1;; i++) {
    const char* local = lua_getlocal(L, ar, i);
    if (local == nullptr) return 0;
    if (name == local) return i;
    lua_pop(L, 1);
  }
}

// Pushes the value a watch or expanded identifier names (nil when absent).
void push_resolved(lua_State* L, const std::string& path) {
  lua_checkstack(L, 4);
  size_t dot = path.find('.');
  std::string first = path.substr(0, dot);
  lua_Debug ar;
  std::string rest;
  if (push_local(L, first, &ar) != 0) {
    if (dot == std::string::npos) return;
    rest = path.substr(dot + 1);
  } else {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    rest = path;
  }
  std::vector<std::string> segs = split_path(rest);
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_pushnil(L);
      return;
    }
    push_segment_key(L, segs[i]);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_isnil(L, -1)) return;
  }
  const std::string& last = segs.back();
  if (last.empty()) return;  // "a." names a itself, whatever it holds
  if (!lua_istable(L, -1)) {
    // A field of something that is not a table does not exist.
    lua_pop(L, 1);
    lua_pushnil(L);
    return;
  }
  push_segment_key(L, last);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

// Protected part of DebugSetVariable: stack 1 the starting table, 2 the
// new value, upvalue-free; the path segments come through the userdata.
struct SetJob {
  const std::vector<std::string>* segs;
};

int set_variable_protected(lua_State* L) {
  const SetJob* job = static_cast<const SetJob*>(lua_touserdata(L, 3));
  const std::vector<std::string>& segs = *job->segs;
  lua_pushvalue(L, 1);  // current
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    lua_pushlstring(L, segs[i].data(), segs[i].size());
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushlstring(L, segs[i].data(), segs[i].size());
      lua_pushvalue(L, -2);
      lua_settable(L, -4);  // with metamethods
    }
    lua_remove(L, -2);
  }
  lua_pushlstring(L, segs.back().data(), segs.back().size());
  lua_pushvalue(L, 2);
  lua_settable(L, -3);
  return 0;
}

// The thread in which code for L runs: L itself when it can run code
// (running, paused in its hook, or idle).  A suspended or failed coroutine
// cannot; a new thread of its universe (same globals), pushed on L, runs
// the code instead.
lua_State* code_thread(lua_State* L) {
  if (lua_status(L) == 0) return L;
  lua_State* R = lua_newthread(L);
  lua_sethook(R, nullptr, 0, 0);  // the debugger's code is not stepped
  return R;
}

// Assigns the value at index v of the command state C to the variable the
// path names in L.
void set_variable(lua_State* L, const std::string& path, lua_State* C, int v) {
  int top = lua_gettop(L);
  lua_checkstack(L, 8);
  // Copy the new value across universes.
  auto push_value = [&](lua_State* to) {
    switch (lua_type(C, v)) {
      case LUA_TNUMBER:
        lua_pushnumber(to, lua_tonumber(C, v));
        return true;
      case LUA_TSTRING:
        lua_pushstring(to, lua_tostring(C, v));  // up to the first zero
        return true;
      case LUA_TNIL:
        lua_pushnil(to);
        return true;
      default:
        return false;
    }
  };
  int kind = lua_type(C, v);
  if (kind != LUA_TNUMBER && kind != LUA_TSTRING && kind != LUA_TNIL) return;
  size_t dot = path.find('.');
  std::string first = path.substr(0, dot);
  lua_Debug ar;
  std::string rest;
  int local = push_local(L, first, &ar);
  if (local != 0) {
    if (dot == std::string::npos) {
      lua_pop(L, 1);
      push_value(L);
      lua_setlocal(L, &ar, local);
      lua_settop(L, top);
      return;
    }
    rest = path.substr(dot + 1);
    if (!lua_istable(L, -1)) {  // nothing to store into
      lua_settop(L, top);
      return;
    }
  } else {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    rest = path;
  }
  std::vector<std::string> segs = split_path(rest);
  SetJob job{&segs};
  int start = lua_gettop(L);
  lua_State* R = code_thread(L);
  lua_pushcfunction(R, set_variable_protected);
  lua_pushvalue(L, start);
  if (R != L) lua_xmove(L, R, 1);
  push_value(R);
  lua_pushlightuserdata(R, &job);
  lua_pcall(R, 3, 0, 0);  // a failing metamethod is ignored
  lua_settop(L, top);
}

// ---------------------------------------------------------------------------
// Updates

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Adds the rows of the entries of the table at index t, sorted by key text,
// and, for entries whose name is among the opened identifiers, their own
// entries one level deeper.
void add_expansion_rows(lua_State* L, int t, const std::string& prefix,
                        std::vector<std::string>* idents, int depth,
                        std::string* rows) {
  if (idents->empty()) return;
  lua_checkstack(L, 4);
  t = t < 0 ? lua_gettop(L) + t + 1 : t;
  std::vector<std::pair<std::string, std::string>> entries;
  {
    LuaObject table(L, t);
    for (LuaTableIterator it(table); it; it.Next()) {
      it.GetKey().Push();
      it.GetValue().Push();
      entries.emplace_back(debug_value_text(L, -2), debug_value_text(L, -1));
      lua_pop(L, 2);
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::pair<std::string, std::string>& a,
                      const std::pair<std::string, std::string>& b) {
                     return strcmp(a.first.c_str(), b.first.c_str()) < 0;
                   });
  char num[16];
  snprintf(num, sizeof num, "%d", depth);
  for (const auto& e : entries) {
    *rows += "{" + e.first + "," + num + "," + e.second + "}, ";
    if (e.first.empty()) continue;
    std::string key = e.first;
    if (key.front() == '"') key.erase(0, 1);
    if (!key.empty() && key.back() == '"') key.pop_back();
    std::string child = prefix + "." + key;
    if (!contains(*idents, child)) continue;
    push_resolved(L, child);
    if (lua_isnil(L, -1)) {
      idents->erase(std::remove(idents->begin(), idents->end(), child),
                    idents->end());
    } else if (lua_istable(L, -1)) {
      add_expansion_rows(L, -1, child, idents, depth + 1, rows);
    }
    lua_pop(L, 1);
  }
}

std::string quoted_state(const char* state) {
  return "\"" + debug_escape_name(state, '"') + "\"";
}

void send_locals(lua_State* L, const char* state) {
  lua_Debug ar;
  if (!lua_getstack(L, 0, &ar)) return;
  lua_getinfo(L, "Sl", &ar);
  int top = lua_gettop(L);
  lua_checkstack(L, 4);
  std::string rows;
  for (int i = 1;; i++) {
    const char* name = lua_getlocal(L, &ar, i);
    if (name == nullptr) break;
    if (strcmp(name, "(*temporary)") != 0) {
      rows += "{'" + debug_escape_name(name, '\'') + "',1," +
              debug_value_text(L, -1) + "}, ";
      if (lua_istable(L, -1))
        add_expansion_rows(L, -1, name, &server().local_expand, 2, &rows);
    }
    lua_settop(L, top);
  }
  send_text("DebugUpdateLocals(" + quoted_state(state) + ",{" + rows + "})");
}

void send_watches(lua_State* L, const char* state) {
  int top = lua_gettop(L);
  std::string rows;
  for (Watch& w : server().watches) {
    push_resolved(L, w.expression);
    rows += "{'" + debug_escape_name(w.expression, '\'') + "',1," +
            debug_value_text(L, -1) + "}, ";
    if (lua_istable(L, -1))
      add_expansion_rows(L, -1, w.expression, &w.idents, 2, &rows);
    lua_settop(L, top);
  }
  send_text("DebugUpdateWatch(" + quoted_state(state) + ",{" + rows + "})");
}

void append_stack_level(lua_State* L, lua_Debug* ar, std::string* text) {
  lua_getinfo(L, "Snl", ar);
  *text += "{";
  char c = ar->namewhat != nullptr ? ar->namewhat[0] : '\0';
  if (ar->name != nullptr && (c == 'f' || c == 'g' || c == 'l' || c == 'm')) {
    *text += std::string("[[") + ar->name + "]],'function'";
  } else {
    std::string src = ar->short_src;
    size_t b = src.find_first_not_of('[');
    src = b == std::string::npos ? std::string() : src.substr(b);
    while (!src.empty() && src.back() == ']') src.pop_back();
    if (strcmp(ar->what, "main") == 0) {
      *text += "[[" + src + "]], 'main chunk'";
    } else if (strcmp(ar->what, "C") == 0) {
      *text += "[[" + src + "]],'c function'";
    } else if (strcmp(ar->what, "tail") == 0) {
      *text += "[[" + src + "]],'tail call'";
    } else {
      char num[16];
      snprintf(num, sizeof num, "%d", ar->linedefined);
      *text += std::string("[[function <") + num + ":" + src + "]],''";
    }
  }
  char line[24];
  snprintf(line, sizeof line, ",%d},\n", ar->currentline);
  *text += line;
}

// The number of levels of L's stack, given a level that exists.  Reaching
// a level walks the stack up to it, so the end is found by doubling and
// halving rather than level by level.
int stack_depth(lua_State* L, int existing) {
  lua_Debug probe;
  int lo = existing, hi = existing * 2 + 1;  // lo exists, hi is tried
  while (lua_getstack(L, hi, &probe)) {
    lo = hi;
    hi = hi * 2 + 1;
  }
  while (hi - lo > 1) {
    int mid = lo + (hi - lo) / 2;
    if (lua_getstack(L, mid, &probe))
      lo = mid;
    else
      hi = mid;
  }
  return lo + 1;
}

void send_call_stack(lua_State* L, const char* state) {
  std::string text = "CallStack={";
  lua_Debug ar;
  int level = 0;
  int written = 0;
  while (lua_getstack(L, level, &ar)) {
    if (written == 12) {
      lua_Debug probe;
      if (lua_getstack(L, 23, &probe)) {
        level = stack_depth(L, 23) - 10;
        lua_getstack(L, level, &ar);
      }
    }
    append_stack_level(L, &ar, &text);
    written++;
    level++;
  }
  text += "}";
  send_text("DebugUpdateCallStack(" + quoted_state(state) + ")");
  send_raw(text.data(), text.size());
}

void send_updates(lua_State* L, const char* state) {
  send_locals(L, state);
  send_watches(L, state);
  send_call_stack(L, state);
}

void send_file(const AttachedFile& f) {
  // An empty packet would not arrive, and the debugger would take the next
  // message for the file's bytes: empty files are not announced.
  if (f.bytes.empty()) return;
  send_text("DebugSendFile('" + debug_escape_name(f.name, '\'') + "')");
  send_raw(f.bytes.data(), f.bytes.size());
}

// ---------------------------------------------------------------------------
// The hook

void debug_hook(lua_State* L, lua_Debug* ar);

// Instructions between two count events while running without line events.
const int kPumpInstructions = 1000;

// The events the hook needs depend on the mode.  Stepping counts calls and
// returns and looks at every line.  Running freely, only lines matter, for
// the breakpoints; and with no breakpoint at all not even those: a count
// event now and then keeps the network pumped so the debugger can pause.
// Leaving out the events a mode does not need lets the script run faster.
void apply_hook_mask() {
  Server& s = server();
  int mask = LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE;
  if (s.mode == MODE_GO)
    mask = s.breakpoints.empty() ? LUA_MASKCOUNT : LUA_MASKLINE;
  int count = mask == LUA_MASKCOUNT ? kPumpInstructions : 0;
  for (const RegisteredState& r : s.states) {
    if (r.L == nullptr || lua_gethook(r.L) != debug_hook) continue;
    int old = lua_gethookmask(r.L);
    if (old == mask) continue;
    // Lines were not followed for a while: the next line event must not
    // be taken for a repeat of the last location seen.
    if (!(old & LUA_MASKLINE) && (mask & LUA_MASKLINE)) s.location_stale = true;
    lua_sethook(r.L, debug_hook, mask, count);
  }
}

void set_mode(Mode mode) {
  server().mode = mode;
  apply_hook_mask();
}

void pause_loop() {
  Server& s = server();
  for (;;) {
    if (s.net == nullptr) return;  // nothing could ever resume the thread
    s.net->Poll();
    if (s.mode == MODE_STEPOVER || s.mode == MODE_STEPOUT || s.mode == MODE_GO)
      return;
    if (s.mode == MODE_STEPINTO) {
      set_mode(MODE_BREAK);
      return;
    }
    sleep_ms(1);
  }
}

// While a script runs freely under the hook, the hook itself pumps the
// network now and then, so the debugger can pause it or set breakpoints
// without the host calling ProcessPackets.
const int kLinesPerClockCheck = 1000;
const double kPumpIntervalMs = 20;

void pump_now_and_then(bool every_call) {
  Server& s = server();
  if (!every_call && ++s.lines_since_check < kLinesPerClockCheck) return;
  s.lines_since_check = 0;
  double now = plat_monotonic_ms();
  if (now - s.last_pump < kPumpIntervalMs) return;
  s.last_pump = now;
  s.net->Poll();
}

// The function running at level 0 of L (null when none).
const void* function_at_level0(lua_State* L, lua_Debug* ar) {
  if (!lua_getinfo(L, "f", ar)) return nullptr;
  const void* f = lua_topointer(L, -1);
  lua_pop(L, 1);
  return f;
}

// An error caught by a protected call unwinds the frames above it without
// return events, so the call depth counted by the hook can stay too high
// and the step would never end.  The line's frame index shows it: below
// the stepped function's frame, that function is gone (as if it had
// returned); in that frame and still the same function (not one that a
// tail call put there), it runs again at depth 0.
void correct_step_depth(lua_State* L, lua_Debug* ar) {
  Server& s = server();
  if (L != s.step_thread || s.step_frame < 0) return;
  if (ar->i_ci < s.step_frame) {
    s.depth = 0;
    set_mode(MODE_BREAK);
  } else if (ar->i_ci == s.step_frame &&
             function_at_level0(L, ar) == s.step_function) {
    s.depth = 0;
  }
}

// Notes where a step over or step out begins: in the function running at
// level 0 of the thread stopped last.
void begin_step(Mode mode) {
  Server& s = server();
  set_mode(mode);
  s.depth = 0;
  s.step_thread = nullptr;
  s.step_frame = -1;
  s.step_function = nullptr;
  lua_Debug ar;
  lua_State* L = s.current.valid ? s.current.L : nullptr;
  if (L != nullptr && state_name_of(L) != nullptr && lua_getstack(L, 0, &ar)) {
    s.step_thread = L;
    s.step_frame = ar.i_ci;
    s.step_function = function_at_level0(L, &ar);
  }
}

void line_handler(lua_State* L, lua_Debug* ar) {
  Server& s = server();
  const char* state = state_name_of(L);
  if (state == nullptr || s.net == nullptr) return;
  pump_now_and_then(false);
  // The commands just run may have changed the server.
  state = state_name_of(L);
  if (state == nullptr || s.net == nullptr) return;
  if ((s.mode == MODE_STEPOVER || s.mode == MODE_STEPOUT) && s.depth > 0)
    correct_step_depth(L, ar);
  if (!lua_getinfo(L, "Sl", ar)) return;
  const char* src = ar->source != nullptr ? ar->source : "";
  if (src[0] == '@') src++;
  if (s.raw_source != src) {
    s.raw_source = src;
    std::string norm = debug_normalise_name(src);
    if (norm != s.norm_source) {
      s.norm_source = norm;
      s.source_id++;
    }
  }
  int line = ar->currentline - 1;
  Location& cur = s.current;
  bool stale = s.location_stale;
  s.location_stale = false;
  if (cur.valid && !stale && cur.line == line && cur.source_id == s.source_id)
    return;
  cur.valid = true;
  cur.L = L;
  if (cur.state != state) cur.state = state;
  if (cur.source_id != s.source_id) {
    cur.source = s.norm_source;
    cur.source_id = s.source_id;
  }
  cur.line = line;
  std::string short_name = debug_short_name(cur.source);
  bool stop;
  if (s.mode == MODE_GO || s.mode == MODE_STEPOUT ||
      (s.mode == MODE_STEPOVER && s.depth > 0)) {
    stop = false;
    for (const auto& bp : s.breakpoints)
      if (bp.second == line && bp.first == short_name) stop = true;
    if (!stop) return;
    set_mode(MODE_BREAK);
  }
  // Copy what the messages need: commands run below may change `cur`.
  std::string state_copy = state;
  char num[16];
  snprintf(num, sizeof num, "%d", line);
  send_text("DebugSetLocation(" + quoted_state(state) + ", '" +
            debug_escape_name(short_name, '\'') + "', " + num + ")");
  send_updates(L, state_copy.c_str());
  if (s.mode == MODE_STEPOVER && s.depth == 0) set_mode(MODE_BREAK);
  pause_loop();
}

void debug_hook(lua_State* L, lua_Debug* ar) {
  Server& s = server();
  switch (ar->event) {
    case LUA_HOOKCALL:
      if (s.mode == MODE_STEPOVER || s.mode == MODE_STEPOUT) s.depth++;
      break;
    case LUA_HOOKRET:
    case LUA_HOOKTAILRET:
      if (s.mode == MODE_STEPOVER || s.mode == MODE_STEPOUT) {
        if (s.depth == 0)
          set_mode(MODE_BREAK);  // the stepped function has returned
        else
          s.depth--;
      }
      break;
    case LUA_HOOKLINE:
      line_handler(L, ar);
      break;
    case LUA_HOOKCOUNT:
      if (s.net != nullptr && state_name_of(L) != nullptr)
        pump_now_and_then(true);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Commands (run in the command state C)

// The registered thread named by argument 1, or null.
lua_State* state_arg(lua_State* C) { return state_by_name(lua_tostring(C, 1)); }

std::string string_arg(lua_State* C, int i) {
  size_t len = 0;
  const char* s = lua_tolstring(C, i, &len);
  return s != nullptr ? std::string(s, len) : std::string();
}

// A position argument, truncated and taken without sign.
size_t position_arg(lua_State* C, int i) {
  // Command text comes from the network: any number is taken without
  // undefined conversions (lua_tointeger saturates and maps NaN to 0).
  return (size_t)(unsigned int)luaL_intclamp(lua_tointeger(C, i));
}

int cmd_on(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  std::vector<HostHook>& saved = server().host_hooks;
  lua_Hook old = lua_gethook(L);
  if (old != debug_hook) {
    saved.erase(std::remove_if(saved.begin(), saved.end(),
                               [L](const HostHook& h) { return h.L == L; }),
                saved.end());
    if (old != nullptr)
      saved.push_back(
          HostHook{L, old, lua_gethookmask(L), lua_gethookcount(L)});
  }
  lua_sethook(L, debug_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
  set_mode(MODE_BREAK);
  server().connected = true;
  return 0;
}

int cmd_off(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  // The host's own hook comes back (say, one that keeps the network
  // pumped so that the next debugger can attach while scripts run).
  std::vector<HostHook>& saved = server().host_hooks;
  bool ours = lua_gethook(L) == debug_hook;
  for (size_t i = 0; i < saved.size(); i++) {
    if (saved[i].L != L) continue;
    HostHook h = saved[i];
    saved.erase(saved.begin() + (ptrdiff_t)i);
    if (ours) {
      lua_sethook(L, h.hook, h.mask, h.count);
      return 0;
    }
    break;
  }
  lua_sethook(L, nullptr, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE, 0);
  return 0;
}

int cmd_set_breakpoint(LuaState* S) {
  lua_State* C = S->GetCState();
  std::string file = debug_normalise_name(string_arg(C, 1).c_str());
  int line = luaL_intclamp(lua_tointeger(C, 2));
  bool enabled = lua_toboolean(C, 3) != 0;
  auto& bps = server().breakpoints;
  auto it = std::find(bps.begin(), bps.end(), std::make_pair(file, line));
  if (enabled && it == bps.end()) bps.emplace_back(file, line);
  if (!enabled && it != bps.end()) bps.erase(it);
  apply_hook_mask();  // the first or the last breakpoint changes the events
  return 0;
}

int cmd_step_over(LuaState*) {
  Server& s = server();
  if (s.mode == MODE_BREAK) begin_step(MODE_STEPOVER);
  return 0;
}

int cmd_step_into(LuaState*) {
  set_mode(MODE_STEPINTO);
  return 0;
}

int cmd_step_out(LuaState*) {
  Server& s = server();
  if (s.mode == MODE_BREAK) begin_step(MODE_STEPOUT);
  return 0;
}

int cmd_go(LuaState*) {
  set_mode(MODE_GO);
  return 0;
}

int cmd_break(LuaState*) {
  set_mode(MODE_BREAK);
  return 0;
}

int cmd_set_variable(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  set_variable(L, string_arg(C, 2), C, 3);
  return 0;
}

int cmd_read_watches(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L != nullptr) send_watches(L, lua_tostring(C, 1));
  return 0;
}

int cmd_read_locals(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L != nullptr) send_locals(L, lua_tostring(C, 1));
  return 0;
}

int cmd_add_watch(LuaState* S) {
  lua_State* C = S->GetCState();
  if (state_arg(C) == nullptr) return 0;
  size_t pos = position_arg(C, 2);
  std::string expr = string_arg(C, 3);
  auto& ws = server().watches;
  if (pos < ws.size())
    ws[pos].expression = expr;
  else
    ws.push_back(Watch{expr, {}});
  return 0;
}

int cmd_remove_watch(LuaState* S) {
  lua_State* C = S->GetCState();
  if (state_arg(C) == nullptr) return 0;
  size_t pos = position_arg(C, 2);
  auto& ws = server().watches;
  if (pos < ws.size()) ws.erase(ws.begin() + (ptrdiff_t)pos);
  return 0;
}

void remove_prefixed(std::vector<std::string>* list, const std::string& p) {
  list->erase(std::remove_if(list->begin(), list->end(),
                             [&](const std::string& s) {
                               return s.compare(0, p.size(), p) == 0;
                             }),
              list->end());
}

int cmd_add_local_expand(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  std::string ident = string_arg(C, 3);
  auto& list = server().local_expand;
  if (!contains(list, ident)) list.push_back(ident);
  send_locals(L, lua_tostring(C, 1));
  return 0;
}

int cmd_remove_local_expand(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  remove_prefixed(&server().local_expand, string_arg(C, 3));
  send_locals(L, lua_tostring(C, 1));
  return 0;
}

int cmd_add_watch_expand(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  size_t pos = position_arg(C, 2);
  auto& ws = server().watches;
  if (pos < ws.size()) {
    std::string ident = string_arg(C, 3);
    if (!contains(ws[pos].idents, ident)) ws[pos].idents.push_back(ident);
  }
  send_watches(L, lua_tostring(C, 1));
  return 0;
}

int cmd_remove_watch_expand(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  size_t pos = position_arg(C, 2);
  auto& ws = server().watches;
  if (pos < ws.size()) remove_prefixed(&ws[pos].idents, string_arg(C, 3));
  send_watches(L, lua_tostring(C, 1));
  return 0;
}

int cmd_client_connect(LuaState*) {
  Server& s = server();
  for (const AttachedFile& f : s.files) send_file(f);
  for (const RegisteredState& r : s.states)
    send_text("LuaDebuggerConnect(" + quoted_state(r.name.c_str()) + ")");
  if (s.current.valid) {
    // Copies: sending the updates may run nothing, but stay safe.
    Location cur = s.current;
    char num[16];
    snprintf(num, sizeof num, "%d", cur.line);
    send_text("DebugSetLocation('" + debug_escape_name(cur.state, '\'') +
              "', '" + debug_escape_name(cur.source, '\'') + "', " + num + ")");
    if (state_name_of(cur.L) != nullptr) send_updates(cur.L, cur.state.c_str());
  }
  return 0;
}

int cmd_output(LuaState* S) {
  lua_State* C = S->GetCState();
  if (state_arg(C) == nullptr) return 0;
  size_t len = 0;
  const char* text = lua_tolstring(C, 2, &len);
  if (text != nullptr)
    LuaRemoteDebuggingServer::DebugOutput(text, (unsigned int)len);
  return 0;
}

int cmd_do_buffer(LuaState* S) {
  lua_State* C = S->GetCState();
  lua_State* L = state_arg(C);
  if (L == nullptr) return 0;
  std::string text = string_arg(C, 2);
  int top = lua_gettop(L);
  lua_checkstack(L, 2);
  lua_State* R = code_thread(L);
  if (luaL_loadbuffer(R, text.data(), text.size(), "LuaDebugger") == 0)
    lua_pcall(R, 0, 0, 0);
  lua_settop(L, top);
  return 0;
}

struct Command {
  const char* name;
  StateFunction function;
};

const Command kCommands[] = {
    {"DebugOn", cmd_on},
    {"DebugOff", cmd_off},
    {"DebugSetBreakpoint", cmd_set_breakpoint},
    {"DebugStepOver", cmd_step_over},
    {"DebugStepInto", cmd_step_into},
    {"DebugStepOut", cmd_step_out},
    {"DebugGo", cmd_go},
    {"DebugBreak", cmd_break},
    {"DebugSetVariable", cmd_set_variable},
    {"DebugReadWatchVariables", cmd_read_watches},
    {"DebugReadLocalVariables", cmd_read_locals},
    {"DebugAddWatch", cmd_add_watch},
    {"DebugRemoveWatch", cmd_remove_watch},
    {"DebugAddLocalExpandIdent", cmd_add_local_expand},
    {"DebugRemoveLocalExpandIdent", cmd_remove_local_expand},
    {"DebugAddWatchExpandIdent", cmd_add_watch_expand},
    {"DebugRemoveWatchExpandIdent", cmd_remove_watch_expand},
    {"LuaClientConnect", cmd_client_connect},
    {"DebugOutput", cmd_output},
    {"DebugDoBuffer", cmd_do_buffer},
};

void register_commands(lua_State* C) {
  LuaObject globals = LuaState::CastState(C)->GetGlobals();
  for (const Command& c : kCommands) globals.Register(c.name, c.function, 0);
}

// Runs one packet of command text in the command state.
int packet_handler(const char*, void* data, unsigned short* payload) {
  lua_State* C = static_cast<lua_State*>(data);
  int top = lua_gettop(C);
  if (!lua_checkstack(C, 2)) return 0;
  if (payload[0] == 0xFFFE) {
    if (luaL_loadwstring(C, payload + 1) == 0) lua_pcall(C, 0, 0, 0);
  } else {
    if (luaL_loadstring(C, reinterpret_cast<const char*>(payload)) == 0)
      lua_pcall(C, 0, LUA_MULTRET, 0);
  }
  lua_settop(C, top);  // results and messages are not used
  return 0;
}

void load_notify(lua_State*, const char* chunkname) {
  if (chunkname == nullptr) return;
  const char* name = chunkname[0] == '@' ? chunkname + 1 : chunkname;
  if (name[0] == '\0') return;
  // Only regular files: a device or a pipe could block or never end.
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return;
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return;
  std::string bytes;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  LuaRemoteDebuggingServer::AttachScriptFile(
      name, reinterpret_cast<unsigned char*>(&bytes[0]),
      (unsigned int)bytes.size());
}

std::string default_connection_file() {
  const char* file = ".brindle-debug-connections";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0' && strcmp(home, "/") != 0) {
    std::string dir = home;
    if (dir.back() != '/') dir += '/';
    return dir + file;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") != 0)
    return std::string(cwd) + "/" + file;
  return std::string();  // never at the root of the file system
}

}  // namespace

// ---------------------------------------------------------------------------
// The facade

void LuaRemoteDebuggingServer::Initialize(const char* connectionFile) {
  Server& s = server();
  if (s.net != nullptr || s.commands != nullptr) Shutdown();
  s.net.reset(new LuaNetworkServerImpl());
  s.net->SetPeerFilter(s.peers);
  s.commands = luaL_newstate();
  if (s.commands != nullptr) {
    register_commands(s.commands);
    s.net->RegisterHandler(kConnectionName, s.commands, packet_handler);
  }
  std::string file =
      connectionFile != nullptr ? connectionFile : default_connection_file();
  s.net->Open(file.c_str(), s.port);
}

void LuaRemoteDebuggingServer::RegisterState(const char* name, lua_State* L) {
  Server& s = server();
  std::string key = name != nullptr ? name : "";
  bool found = false;
  for (RegisteredState& r : s.states) {
    if (r.name == key) {
      r.L = L;
      found = true;
      break;
    }
  }
  if (!found) s.states.push_back(RegisteredState{key, L});
  if (L != nullptr) lua_setloadnotifyfunction(L, load_notify);
}

void LuaRemoteDebuggingServer::AttachScriptFile(const char* name,
                                                unsigned char* bytes,
                                                unsigned int size) {
  if (name == nullptr) return;
  Server& s = server();
  std::string norm = debug_normalise_name(name);
  std::string copy(reinterpret_cast<const char*>(bytes),
                   bytes != nullptr ? size : 0);
  AttachedFile* file = nullptr;
  for (AttachedFile& f : s.files)
    if (f.name == norm) file = &f;
  if (file == nullptr) {
    s.files.push_back(AttachedFile{norm, std::string()});
    file = &s.files.back();
  }
  file->bytes = std::move(copy);
  send_file(*file);
}

void LuaRemoteDebuggingServer::ProcessPackets() {
  if (server().net != nullptr) server().net->Poll();
}

void LuaRemoteDebuggingServer::WaitForDebuggerConnection() {
  Server& s = server();
  // Without a network layer no debugger could ever attach.
  while (!s.connected && s.net != nullptr) {
    s.net->Poll();
    if (!s.connected) sleep_ms(50);
  }
  set_mode(MODE_BREAK);
}

void LuaRemoteDebuggingServer::DebugOutput(const char* text, unsigned int len) {
  if (!can_send() || text == nullptr) return;
  send_text("DebugOutput(" + debug_output_text(text, len) + ")");
}

bool LuaRemoteDebuggingServer::IsConnected() { return server().net != nullptr; }

bool LuaRemoteDebuggingServer::IsDebuggerAttached() {
  Server& s = server();
  return s.net != nullptr && s.net->IsConnected(kConnectionName);
}

void LuaRemoteDebuggingServer::Shutdown() {
  Server& s = server();
  s.net.reset();
  if (s.commands != nullptr) {
    lua_close(s.commands);
    s.commands = nullptr;
  }
  s.files.clear();
  s.connected = false;
  s.current = Location();
}

bool LuaRemoteDebuggingServer::SetPermittedPeers(const char* list) {
  std::string bad;
  if (!server().peers.Parse(list, &bad)) {
    debug_log("LuaRemoteDebuggingServer: unknown peer address '%s'\n",
              bad.c_str());
    return false;
  }
  return true;
}

void LuaRemoteDebuggingServer::SetListenPort(int port) { server().port = port; }

int LuaRemoteDebuggingServer::GetListenPort() {
  Server& s = server();
  return s.net != nullptr ? s.net->ListeningPort() : 0;
}

void LuaRemoteDebuggingServer::SetLogSink(void (*sink)(const char* text)) {
  plat_set_debug_output(sink);
}

}  // namespace Brindle

void debug_server_forget_session() {
  Brindle::Server& s = Brindle::server();
  s.states.clear();
  s.host_hooks.clear();
  s.breakpoints.clear();
  s.watches.clear();
  s.local_expand.clear();
  s.mode = Brindle::MODE_GO;
  s.depth = 0;
  s.step_thread = nullptr;
  s.step_frame = -1;
  s.current = Brindle::Location();
  s.raw_source.clear();
  s.norm_source.clear();
}

lua_State* debug_server_open_commands() {
  Brindle::Server& s = Brindle::server();
  if (s.commands == nullptr) {
    s.commands = luaL_newstate();
    if (s.commands != nullptr) Brindle::register_commands(s.commands);
  }
  return s.commands;
}

void debug_server_handle_packet(unsigned short* payload) {
  Brindle::Server& s = Brindle::server();
  if (s.commands != nullptr)
    Brindle::packet_handler("LuaDebugger", s.commands, payload);
}
