// The text dumper: script values, tables and the table of globals written
// back as script text made of assignments, for dofile or for a person.
//
// Layout.  A value at indent level L is written after L tabs; a table opens
// its brace on a line of its own and writes one entry per line, one level
// deeper, until the maximum indent level M is reached, from where the
// entries are written on one line.  Level -1 writes a table without braces
// and separators, so that its entries become statements.  Level 0 ends
// every value with "\r\n", and a table at level 0 with an empty line more.
// The array part (keys 1, 2, ... up to the first nil) comes first, then the
// other entries in iteration order or, with DUMP_SORTKEYS, in key order.
//
// Every piece of text goes through one virtual Print call of the output
// object, so a host's own output object sees the whole text.
//
// Safety.  A table that reaches itself would make the writer recurse
// forever, and a deeply nested chain would exhaust the native stack, so the
// tables being written are kept in a per-thread list: a table met again
// while it is being written, or a table nested deeper than kMaxDepth, is
// written as a marker instead ("{ --[[ cycle ]] }", "{ --[[ nesting too
// deep ]] }").  The list is shared by nested dumps (a "FormattedWrite"
// function may dump again), so the bound holds across them.  The script
// functions take a stream only as an open io file handle, and an output
// object only as one that the dumper handed to a "FormattedWrite" call that
// is still running.
#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <list>
#include <vector>

#include "brindle/LuaState.h"
#include "brindle/LuaStateOutFile.h"
#include "brindle/LuaTableIterator.h"
#include "lauxlib.h"
#include "libs/strlib.h"
#include "objects/dump.h"

namespace Brindle {

namespace {

// Deepest nesting of tables written; deeper ones become a marker.
constexpr size_t kMaxDepth = 200;
// Indent levels are clamped to -1 .. kMaxLevel so that level arithmetic
// cannot overflow.
constexpr int kMaxLevel = INT_MAX / 2;

const char kCycleMarker[] = "{ --[[ cycle ]] }";
const char kDeepMarker[] = "{ --[[ nesting too deep ]] }";
// The same markers where a table would be written without braces.
const char kCycleComment[] = "--[[ cycle ]]";
const char kDeepComment[] = "--[[ nesting too deep ]]";

// Dump state of one native thread.
struct DumpThreadState {
  // Tables being written, outermost first.
  std::vector<const void*> open;
  // Output objects handed to "FormattedWrite" calls that are running.
  std::vector<LuaStateOutFile*> lent;
};

thread_local DumpThreadState dump_state;

// Keeps a table in the list of tables being written for one scope; the
// destructor also runs when an error unwinds through the writer.
class OpenTable {
 public:
  explicit OpenTable(const void* table) { dump_state.open.push_back(table); }
  ~OpenTable() { dump_state.open.pop_back(); }
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
};

bool is_open(const void* table) {
  for (const void* t : dump_state.open)
    if (t == table) return true;
  return false;
}

// Marks an output object as handed to a running "FormattedWrite" call.
class LentOutput {
 public:
  explicit LentOutput(LuaStateOutFile* out) { dump_state.lent.push_back(out); }
  ~LentOutput() { dump_state.lent.pop_back(); }
  LentOutput(const LentOutput&) = delete;
  LentOutput& operator=(const LentOutput&) = delete;
};

// "Level L is below the maximum M", compared unsigned: -1 never is.
inline bool below(int level, unsigned int maxLevel) {
  return (unsigned int)level < maxLevel;
}

inline int clamp_level(int level) {
  if (level < -1) return -1;
  return level > kMaxLevel ? kMaxLevel : level;
}

// Printable bytes of the C locale; the output must not depend on the
// locale a script selected.
inline bool printable(unsigned int c) { return c >= 0x20 && c < 0x7F; }

// Escape letters of the control characters 7 .. 13.
const char kEscapes[] = "abtnvfr";

bool key_writable(int type) {
  return type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TBOOLEAN ||
         type == LUA_TWIDESTRING;
}

// A string key that can stand bare before " = ": letters, digits and '_',
// not starting with a digit.
bool bare_name(const char* s, size_t len) {
  if (len > 0 && s[0] >= '0' && s[0] <= '9') return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Sort rank of a key kind: numbers, 8-bit strings, booleans, wide strings,
// then everything else (kept in iteration order).
int key_rank(int type) {
  switch (type) {
    case LUA_TNUMBER:
      return 0;
    case LUA_TSTRING:
      return 1;
    case LUA_TBOOLEAN:
      return 2;
    case LUA_TWIDESTRING:
      return 3;
    default:
      return 4;
  }
}

// The number of leading bytes of a function's source that fit on one
// comment line (the source of a chunk loaded from a string is its text).
size_t one_line(const char* s) {
  size_t n = 0;
  while (s[n] != '\0' && printable((unsigned char)s[n])) n++;
  return n;
}

struct SortEntry {
  LuaObject key;
  LuaObject value;
};

class Dumper {
 public:
  Dumper(LuaState* state, LuaStateOutFile& out) : state_(state), out_(out) {}

  bool Value(const LuaObject& key, const LuaObject& value, unsigned int flags,
             int level, unsigned int maxLevel);
  bool Named(const char* name, const LuaObject& value, unsigned int flags,
             int level, unsigned int maxLevel, const char* lineEnd);
  bool Globals(unsigned int flags, unsigned int maxLevel);

 private:
  void Indentation(int level, unsigned int maxLevel);
  void Number(double n, bool asKey);
  void Key(const LuaObject& key);
  template <class Char>
  void Quoted(const Char* s, size_t len, bool wide);
  void String(const char* s, size_t len);
  void WString(const unsigned short* s, size_t len);
  void Describe(const LuaObject& value);
  bool Table(const LuaObject& table, unsigned int flags, int level,
             unsigned int maxLevel);
  void FormattedWrite(const LuaObject& function, const LuaObject& table,
                      unsigned int flags, int level, unsigned int maxLevel);
  bool Before(const LuaObject& a, const LuaObject& b);

  LuaState* state_;
  LuaStateOutFile& out_;
};

// Where a value at `level` starts: its tabs, or one space on a line that
// holds several values.
void Dumper::Indentation(int level, unsigned int maxLevel) {
  if (below(level, maxLevel))
    out_.Indent(level == -1 ? 0u : (unsigned int)level);
  else
    out_.Print(" ");
}

// Infinities and NaN are written as expressions that read back as them.
void Dumper::Number(double n, bool asKey) {
  const char* special = nullptr;
  if (n != n)
    special = "0/0";
  else if (isinf(n))
    special = n > 0 ? "1/0" : "-1/0";
  if (special != nullptr)
    out_.Print(asKey ? "[%s]" : "%s", special);
  else if (asKey)
    out_.Print("[%.16g]", n);
  else
    out_.Print("%.14g", n);
}

void Dumper::Key(const LuaObject& key) {
  switch (key.Type()) {
    case LUA_TNUMBER:
      Number(key.GetNumber(), true);
      break;
    case LUA_TSTRING: {
      const char* s = key.GetString();
      size_t len = (size_t)key.StrLen();
      if (bare_name(s, len)) {
        out_.Print("%s", s);
      } else {
        out_.Print("[");
        String(s, len);
        out_.Print("]");
      }
      break;
    }
    case LUA_TBOOLEAN:
      out_.Print(key.GetBoolean() ? "[true]" : "[false]");
      break;
    case LUA_TWIDESTRING:
      out_.Print("[");
      WString(key.GetWString(), (size_t)key.StrLen());
      out_.Print("]");
      break;
    default:
      break;  // not reached: such entries are left out
  }
}

// A quoted literal that reads back as the same string: the control
// characters 7 .. 13, the quote and the backslash escaped, printable bytes
// as themselves, anything else as a \x escape with hexDigits digits.  Wide
// strings get the L prefix.  The text is gathered in pieces so that Print
// runs once per piece, not once per character.
template <class Char>
void Dumper::Quoted(const Char* s, size_t len, bool wide) {
  const char* hex = wide ? "\\x%04x" : "\\x%02x";
  char piece[256];
  size_t n = 0;
  if (wide) piece[n++] = 'L';
  piece[n++] = '"';
  for (size_t i = 0; i < len; i++) {
    if (n > sizeof piece - 8) {
      out_.Print("%.*s", (int)n, piece);
      n = 0;
    }
    unsigned int c = s[i];
    if (c >= 7 && c <= 13) {
      piece[n++] = '\\';
      piece[n++] = kEscapes[c - 7];
    } else if (c == '"' || c == '\\') {
      piece[n++] = '\\';
      piece[n++] = (char)c;
    } else if (c < 256 && printable(c)) {
      piece[n++] = (char)c;
    } else {
      n += (size_t)snprintf(piece + n, 7, hex, c);
    }
  }
  piece[n++] = '"';
  out_.Print("%.*s", (int)n, piece);
}

void Dumper::String(const char* s, size_t len) {
  Quoted(reinterpret_cast<const unsigned char*>(s), len, false);
}

void Dumper::WString(const unsigned short* s, size_t len) {
  Quoted(s, len, true);
}

// Where a script function was defined: its source (cut at the first
// character that would end a comment line: the source of a chunk loaded
// from a string is its whole text) and its first line.
struct FunctionSource {
  explicit FunctionSource(const LuaObject& function) {
    lua_Debug ar;
    function.Push();
    lua_getinfo(function.GetCState(), ">S", &ar);
    text = ar.source;
    length = one_line(ar.source);
    more = ar.source[length] != '\0' ? "..." : "";
    line = ar.linedefined;
  }
  const char* text;
  size_t length;
  const char* more;
  int line;
};

// The quoted description of a value that cannot be written as text.
void Dumper::Describe(const LuaObject& value) {
  switch (value.Type()) {
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
      out_.Print("'userdata: %p'", value.GetUserData());
      break;
    case LUA_TTHREAD: {
      lua_State* T = value.GetCState();
      value.Push();
      out_.Print("'thread: %p'", static_cast<void*>(lua_tothread(T, -1)));
      lua_pop(T, 1);
      break;
    }
    case LUA_TFUNCTION:
      if (value.IsCFunction()) {
        out_.Print("'cfunction: %p'",
                   reinterpret_cast<void*>(value.GetCFunction()));
      } else {
        FunctionSource source(value);
        out_.Print("'function: %.*s%s %d'", (int)source.length, source.text,
                   source.more, source.line);
      }
      break;
    default:
      break;
  }
}

bool Dumper::Value(const LuaObject& key, const LuaObject& value,
                   unsigned int flags, int level, unsigned int maxLevel) {
  const bool valueOnly = (flags & DUMP_VALUEONLY) != 0;
  const unsigned int nested = flags & ~DUMP_VALUEONLY;
  const int type = value.Type();
  if (type == LUA_TNIL) return false;
  const bool opaque =
      type == LUA_TFUNCTION ||
      (!valueOnly && (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA ||
                      type == LUA_TTHREAD));
  // An entry whose key has no text form (a table, a function ...) is left
  // out: writing it without its key would not read back.
  if (!key.IsNil() && (opaque || !valueOnly) && !key_writable(key.Type()))
    return false;

  if (opaque) {
    if ((flags & DUMP_COMMENTS) == 0) return false;
    Indentation(level, maxLevel);
    out_.Print("-- ");
    if (!key.IsNil()) {
      Key(key);
      out_.Print(" = ");
    }
    Describe(value);
    if (level == 0 && maxLevel > 0) out_.Print("\r\n");
    return true;
  }

  if (!valueOnly) {
    Indentation(level, maxLevel);
    if (!key.IsNil()) {
      Key(key);
      out_.Print(" = ");
    }
  }
  switch (type) {
    case LUA_TBOOLEAN:
      out_.Print("%s", value.GetBoolean() ? "true" : "false");
      break;
    case LUA_TNUMBER:
      Number(value.GetNumber(), false);
      break;
    case LUA_TSTRING:
      String(value.GetString(), (size_t)value.StrLen());
      break;
    case LUA_TWIDESTRING:
      WString(value.GetWString(), (size_t)value.StrLen());
      break;
    case LUA_TTABLE:
      // A table at level 0 ends its own lines.
      if (Table(value, nested, level, maxLevel)) return true;
      break;
    default:
      break;
  }
  if (level == 0 && maxLevel > 0) out_.Print("\r\n");
  return true;
}

// Returns true when the table wrote its own line ends (level 0).
bool Dumper::Table(const LuaObject& table, unsigned int flags, int level,
                   unsigned int maxLevel) {
  const void* address = table.GetLuaPointer();
  if (is_open(address) || dump_state.open.size() >= kMaxDepth) {
    bool cycle = is_open(address);
    if (level == -1)
      out_.Print("%s", cycle ? kCycleComment : kDeepComment);
    else
      out_.Print("%s", cycle ? kCycleMarker : kDeepMarker);
    return false;
  }
  OpenTable open(address);

  LuaObject meta = table.GetMetaTable();
  if (meta.IsTable()) {
    LuaObject writer = meta["FormattedWrite"];
    if (writer.IsFunction()) {
      FormattedWrite(writer, table, flags, level, maxLevel);
      return false;
    }
  }

  const unsigned int indent = level == -1 ? 0u : (unsigned int)level;
  const bool braces = level != -1;
  const bool multiline = below(level + 1, maxLevel);
  auto separator = [&](const char* text) {
    if (!braces) return;
    out_.Print("%s", text);
    if (multiline) out_.Print("\r\n");
  };

  if (braces) {
    if (multiline) {
      out_.Print("\r\n");
      out_.Indent(indent);
    }
    if (flags & DUMP_TABLEADDR)
      out_.Print("{ --%8" PRIxPTR "\r\n", (uintptr_t)address);
    else
      out_.Print("{");
    if (multiline) out_.Print("\r\n");
  }

  // The array part: keys 1, 2, ... up to the first nil.
  const LuaObject noKey;
  int count = 1;
  while (count < INT_MAX && !table[count].IsNil()) count++;
  for (int k = 1; k < count; k++) {
    if (k > 1) separator(",");
    if (!Value(noKey, table[k], flags, level + 1, maxLevel) && braces) {
      // An element that has no text form keeps its place as nil, so that
      // the elements after it keep their indices.
      Indentation(level + 1, maxLevel);
      out_.Print("nil");
    }
  }
  const bool hasArray = count > 1;
  auto inArray = [&](const LuaObject& key) {
    if (!hasArray || !key.IsNumber()) return false;
    double d = key.GetNumber();
    return d >= 1 && d < (double)count && d == floor(d);
  };

  bool separated = false;
  if ((flags & DUMP_SORTKEYS) == 0) {
    for (LuaTableIterator it(table); it; it.Next()) {
      if (inArray(it.GetKey())) continue;
      if (hasArray && !separated) {
        separator(", ");
        separated = true;
      }
      if (Value(it.GetKey(), it.GetValue(), flags, level + 1, maxLevel))
        separator(",");
    }
  } else {
    std::list<SortEntry> entries;
    for (LuaTableIterator it(table); it; it.Next())
      if (!inArray(it.GetKey()))
        entries.push_back(SortEntry{it.GetKey(), it.GetValue()});
    // std::list::sort is a stable merge sort.
    entries.sort([this](const SortEntry& a, const SortEntry& b) {
      return Before(a.key, b.key);
    });
    if (!entries.empty() && hasArray) {
      separator(", ");
      separated = true;
    }
    for (const SortEntry& e : entries)
      if (Value(e.key, e.value, flags, level + 1, maxLevel)) separator(",");
  }
  if (hasArray && !separated) separator(",");

  out_.Indent(indent);
  if (level == 0) {
    out_.Print("}");
    if (maxLevel > 1) out_.Print("\r\n\r\n");
    if (maxLevel > 0) out_.Print("\r\n");
    return true;
  }
  if (level > 0) out_.Print("}");
  return false;
}

// Key order: numbers ascending, then 8-bit strings in the language's
// order, then false before true, then wide strings, then all other keys in
// iteration order.  No metamethod runs and nothing can raise a comparison
// error.
bool Dumper::Before(const LuaObject& a, const LuaObject& b) {
  int ra = key_rank(a.Type()), rb = key_rank(b.Type());
  if (ra != rb) return ra < rb;
  switch (a.Type()) {
    case LUA_TNUMBER:
      return a.GetNumber() < b.GetNumber();
    case LUA_TSTRING:
    case LUA_TWIDESTRING:
      return state_->LessThan(a, b) != 0;
    case LUA_TBOOLEAN:
      return !a.GetBoolean() && b.GetBoolean();
    default:
      return false;
  }
}

int file_print(LuaState* state);
int file_indent(LuaState* state);

// Hands the table to its metatable's "FormattedWrite" function, with the
// output object as a light userdata for "LuaFilePrint" and "LuaFileIndent".
void Dumper::FormattedWrite(const LuaObject& function, const LuaObject& table,
                            unsigned int flags, int level,
                            unsigned int maxLevel) {
  lua_State* T = table.GetCState();
  LuaObject globals = LuaState::CastState(T)->GetGlobals();
  if (globals["LuaFilePrint"].IsNil())
    globals.Register("LuaFilePrint", file_print, 0);
  if (globals["LuaFileIndent"].IsNil())
    globals.Register("LuaFileIndent", file_indent, 0);

  int top = lua_gettop(T);
  luaL_checkstack(T, 8, "too many nested tables to dump");
  LentOutput lent(&out_);
  function.Push();
  lua_pushlightuserdata(T, static_cast<void*>(&out_));
  table.Push();
  lua_pushboolean(T, (flags & DUMP_SORTKEYS) != 0);
  lua_pushinteger(T, level);
  lua_pushinteger(T, (int)maxLevel);  // no limit arrives as -1
  lua_pushboolean(T, (flags & DUMP_COMMENTS) != 0);
  lua_pushboolean(T, (flags & DUMP_TABLEADDR) != 0);
  // Whatever the function raises is dropped; the dump goes on.
  lua_pcall(T, 7, 0, 0);
  lua_settop(T, top);
}

bool Dumper::Named(const char* name, const LuaObject& value, unsigned int flags,
                   int level, unsigned int maxLevel, const char* lineEnd) {
  const int type = value.Type();
  if (type == LUA_TNIL) return false;
  if (type == LUA_TFUNCTION || type == LUA_TUSERDATA ||
      type == LUA_TLIGHTUSERDATA || type == LUA_TTHREAD) {
    if ((flags & DUMP_COMMENTS) == 0 || name == nullptr) return false;
    out_.Print("-- %s", name);
    if (type == LUA_TUSERDATA || type == LUA_TLIGHTUSERDATA) {
      out_.Print(" = '!!!USERDATA!!!'\r\n");
    } else if (type == LUA_TTHREAD) {
      out_.Print(" = '!!!THREAD!!!'\r\n");
    } else if (value.IsCFunction()) {
      out_.Print(" = '!!!CFUNCTION!!!'\r\n");
    } else {
      FunctionSource source(value);
      out_.Print(" = '!!!FUNCTION!!! %.*s%s %d'\r\n", (int)source.length,
                 source.text, source.more, source.line);
    }
    return true;
  }
  Indentation(level, maxLevel);
  if (name != nullptr) out_.Print("%s = ", name);
  bool written =
      Value(LuaObject(), value, flags | DUMP_VALUEONLY, level, maxLevel);
  out_.Print("%s", lineEnd);
  return written;
}

bool Dumper::Globals(unsigned int flags, unsigned int maxLevel) {
  LuaObject globals = state_->GetGlobals();
  // The globals table is what is being written: a table that leads back to
  // it (package.loaded._G) is a cycle.
  OpenTable open(globals.GetLuaPointer());
  for (LuaTableIterator it(globals); it; it.Next()) {
    if (state_->Equal(it.GetValue(), globals)) continue;
    Value(it.GetKey(), it.GetValue(), flags, 0, maxLevel);
  }
  return true;
}

// Runs write on the output target a file name selects: "@" is the debug
// output channel, any other name a file opened as LuaStateOutFile::Open
// does.  False when the file cannot be opened.
template <class Write>
bool with_target(const char* fileName, Write write) {
  if (fileName != nullptr && strcmp(fileName, "@") == 0) {
    DebugOutFile out;
    return write(out);
  }
  LuaStateOutFile out;
  if (!out.Open(fileName)) return false;
  return write(out);
}

// ---------------------------------------------------------------------------
// Script functions

// A number truncated toward zero into [lo, hi]; NaN gives lo.
long long truncate(double n, long long lo, long long hi) {
  if (!(n >= (double)lo)) return lo;
  if (n >= (double)hi) return hi;
  return (long long)n;
}

// The maximum level argument: a number truncated toward zero and taken
// modulo 2^32 (so -1 means no limit), anything else no limit.
unsigned int max_level_arg(lua_State* L, int arg) {
  if (lua_type(L, arg) != LUA_TNUMBER) return DUMP_NOLIMIT;
  long long n = truncate(lua_tonumber(L, arg), -(1LL << 40), 1LL << 40);
  return (unsigned int)(unsigned long long)n;
}

void push_text(lua_State* L, const StringOutFile& out) {
  if (out.GetBuffer() != nullptr)
    lua_pushlstring(L, out.GetBuffer(), out.GetLength());
  else
    lua_pushnil(L);
}

// Argument 1 of the dump functions: an open io file handle (its stream), a
// file name (a string or number), or nothing to write to.
struct Target {
  FILE* stream = nullptr;
  const char* name = nullptr;
};

Target target_arg(lua_State* L) {
  Target target;
  switch (lua_type(L, 1)) {
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA:
      target.stream = io_handle_stream(L, 1);
      if (target.stream == nullptr) luaL_argerror(L, 1, "open file expected");
      break;
    case LUA_TSTRING:
    case LUA_TNUMBER:
      target.name = lua_tostring(L, 1);
      break;
    default:
      break;
  }
  return target;
}

// LuaDumpObject(table) returns the table's text; LuaDumpObject(target,
// key, value, sort, level, maxlevel, comments) writes "key = value" to a
// file handle, a file name or (":string") a returned text.
int dump_object(LuaState* state) {
  lua_State* L = state->GetCState();
  if (lua_gettop(L) == 1 && lua_istable(L, 1)) {
    StringOutFile out(L);
    LuaObject value(L, 1);
    state->DumpObject(out, static_cast<const char*>(nullptr), value,
                      DUMP_SORTKEYS, 0, DUMP_NOLIMIT);
    push_text(L, out);
    return 1;
  }
  Target target = target_arg(L);
  LuaObject key(L, 2);
  LuaObject value(L, 3);
  unsigned int flags = 0;
  if (!lua_isboolean(L, 4) || lua_toboolean(L, 4)) flags |= DUMP_SORTKEYS;
  if (lua_isboolean(L, 7) && lua_toboolean(L, 7)) flags |= DUMP_COMMENTS;
  int level = (int)truncate(lua_tonumber(L, 5), -1, kMaxLevel);
  unsigned int maxLevel = max_level_arg(L, 6);
  if (target.stream != nullptr) {
    LuaStateOutFile out;
    out.Assign(target.stream);
    state->DumpObject(out, key, value, flags, level, maxLevel);
    return 0;
  }
  if (target.name != nullptr && strcmp(target.name, ":string") == 0) {
    StringOutFile out(L);
    state->DumpObject(out, key, value, flags, level, maxLevel);
    push_text(L, out);
    return 1;
  }
  if (target.name != nullptr)
    state->DumpObject(target.name, key, value, flags, level, maxLevel);
  return 0;
}

// LuaDumpGlobals(target, sort, maxlevel, comments).
int dump_globals(LuaState* state) {
  lua_State* L = state->GetCState();
  Target target = target_arg(L);
  unsigned int flags = 0;
  if (!(lua_isboolean(L, 2) && !lua_toboolean(L, 2))) flags |= DUMP_SORTKEYS;
  unsigned int maxLevel = max_level_arg(L, 3);
  if (lua_isboolean(L, 4) && lua_toboolean(L, 4)) flags |= DUMP_COMMENTS;
  if (target.stream != nullptr) {
    LuaStateOutFile out;
    out.Assign(target.stream);
    state->DumpGlobals(out, flags, maxLevel);
  } else if (target.name != nullptr) {
    state->DumpGlobals(target.name, flags, maxLevel);
  }
  return 0;
}

// Argument 1 of LuaFilePrint and LuaFileIndent: the output object that the
// dumper handed to a "FormattedWrite" call still running on this thread.
// Nothing else is accepted, since the pointer is used as an object.
LuaStateOutFile* output_arg(lua_State* L) {
  if (lua_type(L, 1) == LUA_TLIGHTUSERDATA) {
    void* p = lua_touserdata(L, 1);
    for (LuaStateOutFile* out : dump_state.lent)
      if (static_cast<void*>(out) == p) return out;
  }
  luaL_argerror(L, 1, "output object of a running 'FormattedWrite' expected");
  return nullptr;
}

// Writes len bytes verbatim through Print, zero bytes included.
void print_verbatim(LuaStateOutFile& out, const char* s, size_t len) {
  const size_t kPiece = (size_t)1 << 30;  // fits the int of "%.*s"
  size_t i = 0;
  while (i < len) {
    size_t n = strnlen(s + i, len - i);
    if (n > kPiece) n = kPiece;
    if (n > 0) out.Print("%.*s", (int)n, s + i);
    i += n;
    if (i < len && s[i] == '\0') {
      out.Print("%c", 0);
      i++;
    }
  }
}

// LuaFilePrint(out, format, ...): the arguments formatted by string.format,
// written through the output object.
int file_print(LuaState* state) {
  lua_State* L = state->GetCState();
  LuaStateOutFile* out = output_arg(L);
  luaL_checkstring(L, 2);
  int n = lua_gettop(L);
  // The library's formatter itself, called with the arguments after the
  // output object.
  lua_pushcfunction(L, str_format_function);
  lua_insert(L, 2);
  lua_call(L, n - 1, 1);
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (text != nullptr) print_verbatim(*out, text, len);
  return 0;
}

// LuaFileIndent(out, n): n tabs through the output object.
int file_indent(LuaState* state) {
  lua_State* L = state->GetCState();
  LuaStateOutFile* out = output_arg(L);
  out->Indent((unsigned int)truncate(lua_tonumber(L, 2), 0, UINT_MAX));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// LuaState members

bool LuaState::DumpObject(LuaStateOutFile& out, LuaObject& key,
                          LuaObject& value, unsigned int flags, int indentLevel,
                          unsigned int maxIndentLevel) {
  return Dumper(this, out).Value(key, value, flags, clamp_level(indentLevel),
                                 maxIndentLevel);
}

bool LuaState::DumpObject(LuaStateOutFile& out, const char* name,
                          LuaObject& value, unsigned int flags, int indentLevel,
                          unsigned int maxIndentLevel) {
  return Dumper(this, out).Named(name, value, flags, clamp_level(indentLevel),
                                 maxIndentLevel, "\r\n");
}

bool LuaState::DumpObject(const char* fileName, const char* name,
                          LuaObject& value, unsigned int flags, int indentLevel,
                          unsigned int maxIndentLevel) {
  return with_target(fileName, [&](LuaStateOutFile& out) {
    return Dumper(this, out).Named(name, value, flags, clamp_level(indentLevel),
                                   maxIndentLevel, "\n");
  });
}

bool LuaState::DumpObject(const char* fileName, LuaObject& key,
                          LuaObject& value, unsigned int flags, int indentLevel,
                          unsigned int maxIndentLevel) {
  if (key.IsString())
    return DumpObject(fileName, key.GetString(), value, flags, indentLevel,
                      maxIndentLevel);
  return with_target(fileName, [&](LuaStateOutFile& out) {
    return Dumper(this, out).Value(key, value, flags, clamp_level(indentLevel),
                                   maxIndentLevel);
  });
}

bool LuaState::DumpGlobals(LuaStateOutFile& out, unsigned int flags,
                           unsigned int maxIndentLevel) {
  return Dumper(this, out).Globals(flags, maxIndentLevel);
}

bool LuaState::DumpGlobals(const char* fileName, unsigned int flags,
                           unsigned int maxIndentLevel) {
  LuaStateOutFile out;
  if (!out.Open(fileName)) return false;
  return DumpGlobals(out, flags, maxIndentLevel);
}

}  // namespace Brindle

// ---------------------------------------------------------------------------
// Entry points for the standard libraries

void dump_push_text(lua_State* L, int idx) {
  using namespace Brindle;
  LuaState* state = LuaState::CastState(L);
  LuaObject value(L, idx);
  StringOutFile out(L);
  state->DumpObject(out, static_cast<const char*>(nullptr), value,
                    DUMP_SORTKEYS | DUMP_COMMENTS, 0, DUMP_NOLIMIT);
  push_text(L, out);
}

void dump_register_functions(Brindle::LuaObject& globals) {
  globals.Register("LuaDumpGlobals", Brindle::dump_globals, 0);
  globals.Register("LuaDumpObject", Brindle::dump_object, 0);
  globals.Register("LuaDumpFile", Brindle::dump_object, 0);
}
