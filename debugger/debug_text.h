// Texts of the debugging protocol: how values, names and program output are
// written into messages, and a reader for messages shaped as script calls
// (used by debuggers and tests to take messages apart).
#ifndef BRINDLE_DEBUGGER_DEBUG_TEXT_H
#define BRINDLE_DEBUGGER_DEBUG_TEXT_H

#include <stddef.h>

#include <string>
#include <vector>

struct lua_State;

// The value text of the value at idx: "'!!!NIL!!!'", true/false, "%.16g"
// numbers, quoted and escaped strings (L"..." for wide strings) and markers
// for tables, functions and userdata; empty for light userdata and threads.
std::string debug_value_text(lua_State* L, int idx);
// Lower case, with every '\' replaced by '/'.
std::string debug_normalise_name(const char* name);
// The part after the last '/' (all of it when there is none).
std::string debug_short_name(const std::string& normalised);
// A name for a message quoted with `quote`: the backslash and the quote
// character get a backslash in front, control bytes become \ddd, so the
// message stays well formed whatever the name holds.
std::string debug_escape_name(const std::string& name, char quote);
// Program output as a quoted text: line feed, double quote and backslash
// preceded by a backslash, other printable bytes unchanged, anything else
// as a backslash and three decimal digits.
std::string debug_output_text(const char* text, size_t len);

// One element of a message: a string, a number, a bare word or a table
// constructor whose fields are elements themselves.  `text` is the element
// exactly as written; `value` is the string value for strings (escapes
// resolved) and the text otherwise.
struct DebugTextItem {
  enum Kind { STRING, NUMBER, WORD, TABLE, EMPTY } kind = EMPTY;
  std::string text;
  std::string value;
  bool wide = false;  // an L"..." string
  std::vector<DebugTextItem> fields;
};

// A message Name(arg, ...) or an assignment Name={...}.
struct DebugMessage {
  std::string name;
  std::vector<DebugTextItem> args;
};

// Reads the messages of one packet (several calls may follow each other).
// False when the text is malformed; the messages read before the fault are
// kept.
bool debug_parse_messages(const char* text, size_t len,
                          std::vector<DebugMessage>* out);

// A Lua string literal (double-quoted) holding the bytes of s.
std::string debug_quote(const std::string& s);

#endif
