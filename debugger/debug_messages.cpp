/*
 * Turns the host's message texts into data a debugger can show, and builds the breakpoint command;
 * no state is kept between calls. debug_rows recovers the nesting of a flat list of variables from
 * their depths, using debug_child_name to extend a table's path by an entry's key.
 */
#include "debugger/debug_messages.h"

#include <ctype.h>
#include <stdlib.h>

std::string debug_child_name(const std::string& prefix,
                             const std::string& key) {
  std::string k = key;
  if (!k.empty() && k.front() == '"') k.erase(0, 1);
  // Emptiness is tested again because a key of one lone quote is already empty after the first
  // removal.
  if (!k.empty() && k.back() == '"') k.pop_back();
  return prefix + "." + k;
}

std::vector<DebugRow> debug_rows(const DebugTextItem& table) {
  std::vector<DebugRow> rows;
  std::vector<std::string> open;  // open[d - 1]: path of the last row at d
  for (const DebugTextItem& f : table.fields) {
    if (f.kind != DebugTextItem::TABLE || f.fields.empty()) continue;
    DebugRow r;
    if (f.fields.size() > 1) r.depth = atoi(f.fields[1].text.c_str());
    if (r.depth < 1) r.depth = 1;
    r.name = r.depth == 1 ? f.fields[0].value : f.fields[0].text;
    if (f.fields.size() > 2) r.value = f.fields[2].text;
    if (r.depth == 1) {
      r.path = r.name;
    } else if ((size_t)r.depth - 1 <= open.size()) {
      // For t at depth 1, "a" at depth 2 and 1 at depth 3, the parents are open[0] and open[1],
      // and the paths come out as t, t.a and t.a.1.
      r.parent = open[(size_t)r.depth - 2];
      r.path = debug_child_name(r.parent, r.name);
    } else {
      continue;  // an entry without its table: not reachable
    }
    // Drops paths at this depth and deeper, so that later entries cannot attach to a table that
    // has ended.
    open.resize((size_t)r.depth - 1);
    open.push_back(r.path);
    rows.push_back(r);
  }
  return rows;
}

// Appends to *out without clearing it first, and leaves it untouched on failure. Entries with
// fewer than three fields are passed over.
bool debug_parse_call_stack(const std::string& raw,
                            std::vector<DebugStackEntry>* out) {
  std::vector<DebugMessage> parsed;
  if (!debug_parse_messages(raw.data(), raw.size(), &parsed) ||
      parsed.empty() || parsed[0].args.empty())
    return false;
  for (const DebugTextItem& f : parsed[0].args[0].fields) {
    if (f.kind != DebugTextItem::TABLE || f.fields.size() < 3) continue;
    DebugStackEntry e;
    e.what = f.fields[0].value;
    e.kind = f.fields[1].value;
    e.line = atoi(f.fields[2].text.c_str());
    out->push_back(e);
  }
  return true;
}

std::string debug_display_value(const std::string& text) {
  if (text == "'!!!NIL!!!'") return "nil";
  if (text == "'!!!TABLE!!!'") return "table";
  if (text == "'!!!FUNCTION!!!'") return "function";
  if (text == "'!!!CFUNCTION!!!'") return "native function";
  if (text == "'!!!USERDATA!!!'") return "userdata";
  if (text.empty()) return "(light userdata or thread)";
  return text;
}

bool debug_location_is_stop(const std::string& text) {
  static const char kPrefix[] = "DebugSetLocation(";
  // The array size counts the terminating zero, so n is 17, the index of the first character after
  // the parenthesis.
  size_t n = sizeof kPrefix - 1;
  return text.size() > n && text.compare(0, n, kPrefix) == 0 && text[n] == '"';
}

bool debug_is_path(const std::string& s) {
  if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  bool segment_start = false;
  for (char c : s) {
    if (c == '.') {
      // Rejects an empty segment, as in "t..a"; the final return does the same for "t.". Segments
      // after the first may start with a digit.
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    if (!(isalnum((unsigned char)c) || c == '_')) return false;
    segment_start = false;
  }
  return !segment_start;
}

std::string debug_breakpoint_command(const std::string& short_name,
                                     int zero_based_line, bool enabled) {
  return "DebugSetBreakpoint(" + debug_quote(short_name) + ", " +
         std::to_string(zero_based_line) + (enabled ? ", true)" : ", false)");
}
