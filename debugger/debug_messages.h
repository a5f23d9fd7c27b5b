// The debugger's side of the protocol texts: the rows of locals and watch
// updates, the call-stack table, how value texts read to a person, and the
// command texts a debugger sends.  Shared by the debuggers (brindle-debug,
// brindle-dap) and their tests.
#ifndef BRINDLE_DEBUGGER_DEBUG_MESSAGES_H
#define BRINDLE_DEBUGGER_DEBUG_MESSAGES_H

#include <string>
#include <vector>

#include "debugger/debug_text.h"

// One row of a locals or watch update: {name, depth, value text}.  A local
// or a watch (depth 1) is named by its text; a table entry (depth 2 and
// more) by its key as the host writes it (a string key keeps its quotes).
struct DebugRow {
  std::string name;
  int depth = 1;
  std::string value;
  std::string path;    // variable path of the row (see debug_child_name)
  std::string parent;  // path of the row it belongs to ("" at depth 1)
};

// The rows of the table argument of DebugUpdateLocals/DebugUpdateWatch,
// with their paths filled in.
std::vector<DebugRow> debug_rows(const DebugTextItem& table);

// The name under which the host looks up the entry with key text `key`
// of the table at `prefix`: prefix "." key, one leading and one trailing
// double quote removed from the key.
std::string debug_child_name(const std::string& prefix, const std::string& key);

// One level of the call-stack table: a description (function name, chunk
// name or "function <line:chunk>"), its kind ("function", "main chunk",
// "c function" or empty) and its current line (from 1; -1 when unknown).
struct DebugStackEntry {
  std::string what;
  std::string kind;
  int line = -1;
};
// Reads the raw "CallStack={...}" text; false when it is malformed.
bool debug_parse_call_stack(const std::string& raw,
                            std::vector<DebugStackEntry>* out);

// A value text as a person reads it: nil, table, function, native
// function, userdata; strings and numbers as written.
std::string debug_display_value(const std::string& value_text);

// True for the DebugSetLocation of a thread that stopped (the state name
// in double quotes); false for the attach reply's last location.
bool debug_location_is_stop(const std::string& message_text);

// A variable path the host can resolve: a name, then '.'-separated names
// or integers ("t.a.1").
bool debug_is_path(const std::string& s);

// Command texts.
std::string debug_breakpoint_command(const std::string& short_name,
                                     int zero_based_line, bool enabled);

#endif
