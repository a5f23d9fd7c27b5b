// The debugger side's reading of the host's messages: rows with their
// variable paths, the call-stack table, and the small text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debugger/debug_messages.h"

namespace {

// Parses one host message and expands its second argument, the brace table, into rows. A text that
// does not parse fails the test but does not stop it, so the result may be empty and callers check
// its size before indexing.
std::vector<DebugRow> rows_of(const std::string& update) {
  std::vector<DebugMessage> m;
  EXPECT_TRUE(debug_parse_messages(update.data(), update.size(), &m));
  if (m.empty() || m[0].args.size() < 2) return {};
  return debug_rows(m[0].args[1]);
}

// Names keep the quotes of string keys while paths drop them: "a" at depth 2 under t becomes t.a,
// and the depth-3 row "x" becomes t.a.x with t.a as its parent. Depth-1 rows have an empty parent.
TEST(DebugMessages, RowsCarryThePathsTheHostResolves) {
  // t = {a = {x = 1}, [2] = true}, n = 5: t and t.a opened.
  std::vector<DebugRow> rows = rows_of(
      "DebugUpdateLocals(\"main\",{{'t',1,'!!!TABLE!!!'}, "
      "{2,2,true}, {\"a\",2,'!!!TABLE!!!'}, {\"x\",3,1}, "
      "{'n',1,5}, })");
  // Fatal, because the loop indexes want by the number of rows and would run past its five
  // entries.
  ASSERT_EQ(rows.size(), 5u);
  struct Want {
    const char* name;
    int depth;
    const char* path;
    const char* parent;
    const char* value;
  } want[] = {
      {"t", 1, "t", "", "'!!!TABLE!!!'"},
      {"2", 2, "t.2", "t", "true"},
      {"\"a\"", 2, "t.a", "t", "'!!!TABLE!!!'"},
      {"\"x\"", 3, "t.a.x", "t.a", "1"},
      {"n", 1, "n", "", "5"},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].depth, want[i].depth);
    EXPECT_EQ(rows[i].path, want[i].path);
    EXPECT_EQ(rows[i].parent, want[i].parent);
    EXPECT_EQ(rows[i].value, want[i].value);
  }
}

// After w at depth 1, x at depth 3 has no depth-2 table above it and is skipped, while y at depth
// 2 still attaches to w, leaving w and w.y.
TEST(DebugMessages, RowsWithoutTheirTableAreDropped) {
  // A depth-3 row right after a depth-1 row belongs to nothing listed.
  std::vector<DebugRow> rows = rows_of(
      "DebugUpdateWatch(\"main\",{{'w',1,'!!!TABLE!!!'}, "
      "{\"x\",3,1}, {\"y\",2,2}, })");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].path, "w.y");
  EXPECT_TRUE(rows_of("DebugUpdateWatch(\"main\",{})").empty());
}

TEST(DebugMessages, CallStackEntries) {
  std::vector<DebugStackEntry> e;
  ASSERT_TRUE(
      debug_parse_call_stack("CallStack={{[[add]],'function',3},\n"
                             "{[[function <7:app.lua]],'',12},\n"
                             "{[[app.lua]], 'main chunk',9},\n"
                             "{[[C]],'c function',-1},\n}",
                             &e));
  // The text between [[ and ]] is kept verbatim, an empty kind stays empty, and the C entry keeps
  // its line -1.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].what, "add");
  EXPECT_EQ(e[0].kind, "function");
  EXPECT_EQ(e[0].line, 3);
  EXPECT_EQ(e[1].what, "function <7:app.lua");
  EXPECT_EQ(e[1].kind, "");
  EXPECT_EQ(e[2].kind, "main chunk");
  EXPECT_EQ(e[3].line, -1);
  std::vector<DebugStackEntry> bad;
  EXPECT_FALSE(debug_parse_call_stack("CallStack={{", &bad));
}

TEST(DebugMessages, TextHelpers) {
  EXPECT_EQ(debug_child_name("t", "\"a\""), "t.a");
  EXPECT_EQ(debug_child_name("t.a", "3"), "t.a.3");
  // A path starts with a name and continues with dotted parts, which may be plain numbers: t.a.1
  // passes, but 1t, t. and t..a do not.
  struct {
    const char* text;
    bool path;
  } paths[] = {{"t", true},     {"t.a.1", true}, {"_G.x_2", true},
               {"", false},     {"1t", false},   {"t.", false},
               {"t..a", false}, {".t", false},   {"a + b", false},
               {"f()", false}};
  for (const auto& p : paths)
    EXPECT_EQ(debug_is_path(p.text), p.path) << p.text;
  EXPECT_TRUE(debug_location_is_stop("DebugSetLocation(\"main\", 'a.lua', 3)"));
  EXPECT_FALSE(
      debug_location_is_stop("DebugSetLocation('main', '/x/a.lua', 3)"));
  EXPECT_EQ(debug_display_value("'!!!NIL!!!'"), "nil");
  EXPECT_EQ(debug_display_value("'!!!CFUNCTION!!!'"), "native function");
  EXPECT_EQ(debug_display_value("\"s\""), "\"s\"");
  // The quote in the file name is escaped, so the command still holds it as one string.
  EXPECT_EQ(debug_breakpoint_command("a\"b.lua", 4, true),
            "DebugSetBreakpoint(\"a\\\"b.lua\", 4, true)");
}

}  // namespace
