// brindle-debug: a terminal debugger for programs running under the
// Brindle debugging server (for example `brindle --debug-wait app.lua`).
//
//   brindle-debug [--listen-port N] HOST[:PORT]
//
// It listens on a port of its own, sends the hello to the host's debugging
// port (3536 unless given), and once the host has connected back it shows
// where the program stopped, with the source around the line, and takes
// commands (type "help").  Commands are read with line editing when the
// input is a terminal and as plain lines otherwise; with plain lines each
// command that resumes the program waits for the next stop before the next
// line is read, so a command file gives a repeatable session.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "debugger/debug_client.h"
#include "debugger/debug_messages.h"
#include "debugger/debug_text.h"
#include "debugger/network_server.h"
#include "platform/platform.h"

#ifdef BRINDLE_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

// Runs a debugging session over one connection, turning typed lines into commands for the host and
// the host's messages into text. Debugger::Run opens the connection and then loops on a single
// thread: it drains events through HandleEvent, and passes input lines to HandleLine and Command,
// which answer locally or send text with SendCommand. The two sides meet in pending_: Command sets
// the reply it expects, HandleEvent clears it when that reply comes, and plain input is held back
// in between. Listening must come before the hello, since the host connects back.
const char kPrompt[] = "(brindle-debug) ";
const char kPrintGlobal[] = "__brindle_debug_print";
// Applies to replies about locals, watches and print. A wait for a stop has no limit, since the
// program may run for any time before it stops.
const int kReplyTimeoutMs = 5000;
const int kDefaultPort = 3536;

const char kHelp[] =
    "Commands (short forms in brackets):\n"
    "  break [FILE:]LINE   [b]   stop at a line; 'break' alone lists them\n"
    "  clear [FILE:]LINE   [cl]  remove a breakpoint ('clear all' for every "
    "one)\n"
    "  step                [s]   run to the next line, entering calls\n"
    "  next                [n]   run to the next line of this function\n"
    "  finish              [f]   run until this function has returned\n"
    "  continue            [c]   run until a breakpoint\n"
    "  pause               [pa]  stop the running program at its next line\n"
    "  locals [NAME]       [l]   show the locals; with a name, open that "
    "table\n"
    "  close NAME                close an opened table (and what is inside)\n"
    "  watch [add] EXPR    [w]   watch a variable path such as t.a.b\n"
    "  watch remove N            remove watch N ('watch' alone lists them)\n"
    "  watch open N NAME         open a table inside watch N\n"
    "  print EXPR          [p]   show a value: a variable path (locals too),\n"
    "                            or any expression over the globals\n"
    "  set PATH = VALUE          assign a number, a quoted string or nil\n"
    "  backtrace           [bt]  show the call stack\n"
    "  list [[FILE:]LINE]  [ls]  show the source around a line\n"
    "  state [NAME]              show the debugged states or switch to one\n"
    "  quit                [q]   clear the breakpoints, let the program run\n"
    "                            on without the debugger, and leave\n"
    "  help                [h]   this text\n"
    "Line numbers are those of the source file (from 1).\n";

// The handler does nothing but set this flag, as little else is allowed inside a signal handler.
// The loop in Run sees it and sends the actual pause request.
volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// One line of a locals or watch listing. The list is flat: a row at depth 1 is a variable or
// watch, and the deeper rows after it, up to the next depth 1, are what is inside it.
struct Row {
  std::string name;  // as written by the host
  int depth = 1;
  std::string value;
};

// Each row arrives as a nested table holding name, depth and value in that order. Items that are
// not tables are skipped, and a row with missing fields keeps the defaults, so a short row still
// counts at depth 1.
std::vector<Row> rows_of(const DebugTextItem& table) {
  std::vector<Row> rows;
  for (const DebugTextItem& f : table.fields) {
    if (f.kind != DebugTextItem::TABLE) continue;
    Row r;
    if (f.fields.size() > 1) r.depth = atoi(f.fields[1].text.c_str());
    // A local or a watch is named by a quoted text; a table entry by its
    // key as the host writes it.
    if (!f.fields.empty())
      r.name = r.depth == 1 ? f.fields[0].value : f.fields[0].text;
    if (f.fields.size() > 2) r.value = f.fields[2].text;
    rows.push_back(r);
  }
  return rows;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Decides whether text can go to the host as a variable path: "t.a.b" passes, while "t[1]", "1x"
// and "a + b" do not. For print, a refusal means the text is evaluated as an expression instead.
// The casts matter because isalpha and isalnum are undefined for negative char values.
bool is_path(const std::string& s) {
  if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(isalnum((unsigned char)c) || c == '_' || c == '.')) return false;
  return true;
}

// Holds the whole state of a session. Line numbers are kept from 1 as the user sees them, while
// the host counts from 0, so each line is shifted by one where it is sent or received.
class Debugger {
 public:
  Debugger(bool tty) : tty_(tty) {}

  int Run(const sockaddr_in& host, uint16_t listen_port);

 private:
  // The reply being waited for, one at a time. A later command at a terminal replaces the earlier
  // wait; with plain lines the next command is not read until this is NONE again.
  enum Pending { NONE, STOP, LOCALS, WATCH, PRINT };

  // Output that does not garble a line being edited.
  void Say(const std::string& text);
  bool SendCommand(const std::string& text);
  void HandleEvent(const DebugEvent& ev);
  void OnLocation(const std::string& state, const std::string& file, int line,
                  bool stopped);
  void ShowSource(const std::string& file, int line, int before, int after);
  const std::string* FindSource(const std::string& file) const;
  void ShowRows(const std::vector<Row>& rows, size_t skip_first = 0);
  void ShowWatches();
  void ShowStack();
  bool Command(const std::string& line);  // false: leave
  bool NeedState();
  void Quit();
  bool ReadyForInput() const { return tty_ || pending_ == NONE; }
  bool HandleLine(const std::string& line);
  void SetPending(Pending p) {
    pending_ = p;
    pending_since_ = plat_monotonic_ms();
  }

  bool tty_;
  DebugClient client_;
  bool attached_ = false;
  bool quitting_ = false;
  Pending pending_ = NONE;
  double pending_since_ = 0;
  std::string state_;  // the state commands go to
  std::vector<std::string> states_;
  std::map<std::string, std::string> files_;  // normalised name -> bytes
  std::vector<std::pair<std::string, int>> breakpoints_;  // short, 1-based
  // The position in this list is the number by which the host is told of a watch, so both lists
  // must change together and in the same order.
  std::vector<std::string> watches_;
  std::vector<Row> locals_, watch_rows_;
  // Kept as received and parsed only when a backtrace is asked for.
  std::string stack_text_;
  std::string file_;  // current short or normalised name
  int line_ = 0;      // current line, 1-based
  bool stopped_ = false;
  bool stop_seen_ = false;  // a stop arrived since the last resume
  std::string print_expr_;  // the expression of a pending print
  std::string repeat_;      // what an empty line repeats at a terminal
};

#ifdef BRINDLE_HAVE_LIBEDIT
// The line callback takes no user pointer, so the finished line reaches Run through these globals.
// Run takes it after rl_callback_read_char returns, which keeps commands from running inside the
// library's callback.
bool g_line_done = false;
bool g_handling_line = false;  // the prompt comes back after the command
std::string g_line;
void on_line(char* line) {
  // A null line means end of input, such as Ctrl-D on an empty line; it is turned into "quit" so
  // that leaving takes the same path as the typed command.
  if (line == nullptr) {
    g_line = "quit";
  } else {
    g_line = line;
    if (!trim(g_line).empty()) add_history(line);
    // The library allocates the line and leaves it to the callback to free; g_line already holds a
    // copy.
    free(line);
  }
  g_line_done = true;
}
#endif

void Debugger::Say(const std::string& text) {
#ifdef BRINDLE_HAVE_LIBEDIT
  if (tty_) {
    // Clear the line being edited, print, and draw the line again.
    if (!g_handling_line) fputs("\r\033[K", stdout);
    fputs(text.c_str(), stdout);
    fflush(stdout);
    if (!g_handling_line) rl_forced_update_display();
    return;
  }
#endif
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// False tells the caller not to start waiting, since no reply can follow a command that was not
// sent.
bool Debugger::SendCommand(const std::string& text) {
  if (!client_.IsConnected()) {
    Say("not connected to the host\n");
    return false;
  }
  return client_.Send(text);
}

// Files are stored under their full normalised names, but a stop gives only the short one, so an
// exact match is tried first and then the short names. If two files share a short name, the first
// in map order is shown. The pointer refers into files_ and must not be kept across events, as a
// resent file replaces the text.
const std::string* Debugger::FindSource(const std::string& file) const {
  auto it = files_.find(file);
  if (it != files_.end()) return &it->second;
  for (const auto& f : files_)
    if (debug_short_name(f.first) == file) return &f.second;
  return nullptr;
}

void Debugger::ShowSource(const std::string& file, int line, int before,
                          int after) {
  const std::string* src = FindSource(file);
  if (src == nullptr) {
    Say("  (no source for " + file + ")\n");
    return;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline does not add an empty line: for "a\nb\n" the last round starts at the end of
  // the text, finds no newline and pushes nothing, leaving two lines. Text after the last newline
  // still counts as a line.
  while (start <= src->size()) {
    size_t nl = src->find('\n', start);
    if (nl == std::string::npos) {
      if (start < src->size()) lines.push_back(src->substr(start));
      break;
    }
    lines.push_back(src->substr(start, nl - start));
    start = nl + 1;
  }
  int first = line - before < 1 ? 1 : line - before;
  int last =
      line + after > (int)lines.size() ? (int)lines.size() : line + after;
  std::string out;
  char num[32];
  for (int i = first; i <= last; i++) {
    std::string text = lines[(size_t)i - 1];
    // Files with CRLF line ends would otherwise send a carriage return to the terminal.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    snprintf(num, sizeof num, "%s%4d  ", i == line ? "=> " : "   ", i);
    out += num + text + "\n";
  }
  Say(out);
}

void Debugger::ShowRows(const std::vector<Row>& rows, size_t skip_first) {
  std::string out;
  bool hidden = false;
  for (size_t i = skip_first; i < rows.size(); i++) {
    const Row& r = rows[i];
    // The compiler's own slots ("(for state)" and the like) are left out,
    // with what is inside them.
    if (r.depth == 1) hidden = !r.name.empty() && r.name[0] == '(';
    if (hidden) continue;
    // The depth comes from the host's text through atoi, so it is held to at least 1; a negative
    // one would turn into a huge count of spaces.
    out += std::string((size_t)(r.depth < 1 ? 1 : r.depth) * 2, ' ') + r.name +
           " = " + debug_display_value(r.value) + "\n";
  }
  if (out.empty()) out = "  (none)\n";
  Say(out);
}

void Debugger::ShowWatches() {
  if (watches_.empty()) {
    Say("no watches\n");
    return;
  }
  std::string out;
  size_t w = 0;
  // Only rows at depth 1 take a number, so the numbers shown are the ones "watch remove" and
  // "watch open" expect, however many rows an opened table adds between them.
  for (const Row& r : watch_rows_) {
    if (r.depth == 1) {
      char num[16];
      snprintf(num, sizeof num, "  #%zu ", w++);
      out += num + r.name + " = " + debug_display_value(r.value) + "\n";
    } else {
      out += std::string((size_t)r.depth * 2 + 2, ' ') + r.name + " = " +
             debug_display_value(r.value) + "\n";
    }
  }
  Say(out);
}

// Each frame is a table of name, kind and line. Entries with fewer than three fields are passed
// over without using up a level number.
void Debugger::ShowStack() {
  std::vector<DebugMessage> parsed;
  if (stack_text_.empty() ||
      !debug_parse_messages(stack_text_.data(), stack_text_.size(), &parsed) ||
      parsed.empty() || parsed[0].args.empty()) {
    Say("no call stack\n");
    return;
  }
  std::string out;
  int level = 0;
  for (const DebugTextItem& f : parsed[0].args[0].fields) {
    if (f.kind != DebugTextItem::TABLE || f.fields.size() < 3) continue;
    std::string what = f.fields[0].value;
    std::string kind = f.fields[1].value;
    std::string line = f.fields[2].text;
    if (kind == "function") what += "()";
    if (kind == "main chunk") what = "main chunk of " + what;
    if (kind == "c function") what = "native function";
    char num[16];
    snprintf(num, sizeof num, "  #%-2d ", level++);
    // A line of -1 stands for a frame without a line, so that part is left out.
    out += num + what + (line != "-1" ? " at line " + line : "") + "\n";
  }
  Say(out);
}

void Debugger::OnLocation(const std::string& state, const std::string& file,
                          int line, bool stopped) {
  state_ = state;
  file_ = file;
  line_ = line + 1;
  stopped_ = stopped;
  char buf[64];
  snprintf(buf, sizeof buf, ":%d", line_);
  Say(std::string(stopped ? "stopped at " : "last seen at ") + file + buf +
      " (" + state + ")\n");
  ShowSource(file, line_, 2, 3);
}

// Acts on the first message of an event. File contents and the call stack are taken from the raw
// bytes, the other arguments from the parsed text.
void Debugger::HandleEvent(const DebugEvent& ev) {
  std::vector<DebugMessage> msgs;
  debug_parse_messages(ev.text.data(), ev.text.size(), &msgs);
  if (msgs.empty()) {
    if (ev.text != "LuaDebugger") Say("(unreadable message from the host)\n");
    return;
  }
  const DebugMessage& m = msgs[0];
  // A missing argument reads as empty, so a short message cannot index past the end.
  auto arg = [&m](size_t i) -> std::string {
    return i < m.args.size() ? m.args[i].value : std::string();
  };
  if (m.name == "LuaServerConnect") {
    SendCommand("LuaClientConnect()");
  } else if (m.name == "DebugSendFile") {
    files_[arg(0)] = ev.raw;
  } else if (m.name == "LuaDebuggerConnect") {
    std::string s = arg(0);
    bool known = false;
    for (const std::string& k : states_) known = known || k == s;
    if (!known) states_.push_back(s);
    if (state_.empty()) state_ = s;
    // Breakpoints and watches set so far are sent again for each state that connects, so a state
    // that starts later gets the same set. DebugOn comes last in the same text, after everything
    // it should find in place.
    std::string cmd;
    for (const auto& bp : breakpoints_)
      cmd += debug_breakpoint_command(bp.first, bp.second - 1, true) + " ";
    for (size_t i = 0; i < watches_.size(); i++)
      cmd += "DebugAddWatch(" + debug_quote(s) + ", " + std::to_string(i) +
             ", " + debug_quote(watches_[i]) + ") ";
    cmd += "DebugOn(" + debug_quote(s) + ")";
    SendCommand(cmd);
    if (!attached_) Say("attached to state " + s + "\n");
    attached_ = true;
  } else if (m.name == "DebugSetLocation") {
    // The hook's form carries the short name; the attach reply's form the
    // whole normalised name of a location that may be old.
    bool from_stop = debug_location_is_stop(ev.text);
    // An old location from an attach reply does not count as a stop, so it cannot end a wait for
    // one.
    if (from_stop) stop_seen_ = true;
    OnLocation(arg(0), arg(1),
               atoi(m.args.size() > 2 ? m.args[2].text.c_str() : "0"),
               from_stop);
  } else if (m.name == "DebugUpdateLocals") {
    if (m.args.size() > 1) locals_ = rows_of(m.args[1]);
    // Updates that nobody asked for, such as those around a stop, are stored without being
    // printed.
    if (pending_ == LOCALS) {
      ShowRows(locals_);
      SetPending(NONE);
    }
  } else if (m.name == "DebugUpdateWatch") {
    std::vector<Row> rows;
    if (m.args.size() > 1) rows = rows_of(m.args[1]);
    if (pending_ == PRINT) {
      // The value printed is the last watch, added for this purpose.
      size_t at = 0;
      // The temporary watch sits after the user's own. With two watches the third row at depth 1
      // is the wanted one: count is 2 when it is reached, so its index is kept. The check below
      // that count exceeds the number of watches guards against a reply without that row.
      size_t count = 0;
      for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].depth == 1 && count++ == watches_.size()) at = i;
      }
      if (count > watches_.size()) {
        std::string name =
            rows[at].name == kPrintGlobal ? print_expr_ : rows[at].name;
        Say(name + " = " + debug_display_value(rows[at].value) + "\n");
        // Nothing follows the temporary watch, so all rows after it are the contents of the
        // printed table.
        std::vector<Row> inner(rows.begin() + (ptrdiff_t)at + 1, rows.end());
        if (!inner.empty()) ShowRows(inner);
      }
      SetPending(NONE);
      // Returning here keeps the temporary watch out of watch_rows_.
      return;
    }
    watch_rows_ = rows;
    // At a stop the watches are shown but the wait goes on; the call stack message ends it.
    if (pending_ == WATCH || (pending_ == STOP && !watches_.empty())) {
      ShowWatches();
      if (pending_ == WATCH) SetPending(NONE);
    }
  } else if (m.name == "DebugUpdateCallStack") {
    stack_text_ = ev.raw;
    // The next plain line is released here rather than at the location message, so that the
    // command it holds sees the stack of this stop. Without stop_seen_, a stack belonging to no
    // new stop would release it too early.
    if (pending_ == STOP && stop_seen_) SetPending(NONE);
  } else if (m.name == "DebugOutput") {
    Say(arg(0));
  }
}

bool Debugger::NeedState() {
  if (!state_.empty() && client_.IsConnected()) return true;
  Say("not attached to a state yet\n");
  return false;
}

// Splits "file:line" or "line"; false when there is no line number.
bool parse_location(const std::string& arg, const std::string& current,
                    std::string* file, int* line) {
  // The last colon splits the text, so a file name may hold colons itself: "c:/x/app.lua:12" gives
  // "c:/x/app.lua" and 12.
  size_t colon = arg.rfind(':');
  std::string num = colon == std::string::npos ? arg : arg.substr(colon + 1);
  *file = colon == std::string::npos ? current : arg.substr(0, colon);
  char* end = nullptr;
  long n = strtol(num.c_str(), &end, 10);
  // The empty test is needed because strtol on "" also ends at the terminator. The upper limit
  // keeps the value within an int. The file may already have been written when this fails, so
  // callers must not use it then.
  if (num.empty() || *end != '\0' || n < 1 || n > 100000000) return false;
  *line = (int)n;
  // Breakpoints match the short name of the source, in lower case.
  *file = debug_short_name(debug_normalise_name(file->c_str()));
  // A bare line number fails here when there is no current file yet.
  return !file->empty();
}

// Clears the breakpoints and turns debugging off for each known state before DebugGo, so the
// program is not let go while they are still set. It only sends; Run sees the result, leaves its
// loop and closes the connection.
void Debugger::Quit() {
  std::string cmd;
  for (const auto& bp : breakpoints_)
    cmd += debug_breakpoint_command(bp.first, bp.second - 1, false) + " ";
  for (const std::string& s : states_)
    cmd += "DebugOff(" + debug_quote(s) + ") ";
  cmd += "DebugGo()";
  if (client_.IsConnected()) client_.Send(cmd);
  quitting_ = true;
}

// Runs one command and returns false only for quit. Wrong usage is reported and returns true, so a
// mistake in a command file does not end the session.
bool Debugger::Command(const std::string& input) {
  std::string line = trim(input);
  if (line.empty()) return true;
  size_t sp = line.find_first_of(" \t");
  std::string cmd = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp));
  std::string S = debug_quote(state_);

  if (cmd == "help" || cmd == "h" || cmd == "?") {
    Say(kHelp);
  } else if (cmd == "quit" || cmd == "q") {
    Quit();
    return false;
  } else if (cmd == "break" || cmd == "b") {
    if (rest.empty() || rest == "list") {
      std::string out;
      for (size_t i = 0; i < breakpoints_.size(); i++)
        out += "  " + breakpoints_[i].first + ":" +
               std::to_string(breakpoints_[i].second) + "\n";
      Say(out.empty() ? "no breakpoints\n" : out);
      return true;
    }
    std::string file;
    int n;
    if (!parse_location(rest, file_, &file, &n)) {
      Say("usage: break FILE:LINE\n");
      return true;
    }
    // A breakpoint already in the list is not added or sent again.
    for (const auto& bp : breakpoints_)
      if (bp.first == file && bp.second == n) return true;
    // The list is kept here as well as on the host because new states are given it when they
    // connect and Quit needs it to undo them.
    breakpoints_.emplace_back(file, n);
    SendCommand(debug_breakpoint_command(file, n - 1, true));
    Say("breakpoint at " + file + ":" + std::to_string(n) + "\n");
  } else if (cmd == "clear" || cmd == "cl") {
    std::vector<std::pair<std::string, int>> gone;
    if (rest == "all") {
      // The swap empties the list and leaves the old entries to be cleared on the host below.
      gone.swap(breakpoints_);
    } else {
      std::string file;
      int n;
      if (!parse_location(rest, file_, &file, &n)) {
        Say("usage: clear FILE:LINE, or clear all\n");
        return true;
      }
      for (size_t i = 0; i < breakpoints_.size(); i++) {
        if (breakpoints_[i].first == file && breakpoints_[i].second == n) {
          gone.push_back(breakpoints_[i]);
          breakpoints_.erase(breakpoints_.begin() + (ptrdiff_t)i);
          break;
        }
      }
      if (gone.empty()) Say("no breakpoint at " + rest + "\n");
    }
    std::string text;
    for (const auto& bp : gone)
      text += debug_breakpoint_command(bp.first, bp.second - 1, false) + " ";
    if (!text.empty()) SendCommand(text);
  } else if (cmd == "step" || cmd == "s" || cmd == "next" || cmd == "n" ||
             cmd == "finish" || cmd == "f" || cmd == "continue" || cmd == "c") {
    if (!NeedState()) return true;
    // The first letter is enough to tell the four commands apart. Next and finish are relative to
    // the current function and so need a stop; step and continue are accepted while the program
    // runs.
    if (!stopped_ && cmd[0] != 'c' && cmd[0] != 's') {
      Say("the program is running; 'pause' first\n");
      return true;
    }
    const char* what = cmd[0] == 's'   ? "DebugStepInto()"
                       : cmd[0] == 'n' ? "DebugStepOver()"
                       : cmd[0] == 'f' ? "DebugStepOut()"
                                       : "DebugGo()";
    stopped_ = false;
    // Reset before sending, so that only a stop arriving after this command can end the wait.
    stop_seen_ = false;
    // Only these resuming commands are remembered, so after "step" and then "locals" an empty line
    // steps again.
    repeat_ = cmd;
    if (SendCommand(what)) SetPending(STOP);
  } else if (cmd == "pause" || cmd == "pa") {
    if (!NeedState()) return true;
    stop_seen_ = false;
    if (SendCommand("DebugBreak()")) SetPending(STOP);
  } else if (cmd == "locals" || cmd == "l") {
    if (!NeedState()) return true;
    std::string text = rest.empty() ? "DebugReadLocalVariables(" + S + ")"
                                    : "DebugAddLocalExpandIdent(" + S +
                                          ", 0, " + debug_quote(rest) + ")";
    if (SendCommand(text)) SetPending(LOCALS);
  } else if (cmd == "close") {
    if (!NeedState() || rest.empty()) return true;
    if (SendCommand("DebugRemoveLocalExpandIdent(" + S + ", 0, " +
                    debug_quote(rest) + ")"))
      SetPending(LOCALS);
  } else if (cmd == "watch" || cmd == "w") {
    if (!NeedState()) return true;
    size_t sp2 = rest.find_first_of(" \t");
    std::string sub = rest.substr(0, sp2);
    std::string arg = sp2 == std::string::npos ? "" : trim(rest.substr(sp2));
    std::string text;
    if (rest.empty() || rest == "list") {
      text = "";
    } else if (sub == "remove" || sub == "rm") {
      size_t n = (size_t)atoi(arg.c_str());
      if (arg.empty() || n >= watches_.size()) {
        Say("no watch " + arg + "\n");
        return true;
      }
      // Watches after this one move down by one, so with three watches removing 0 makes the old 1
      // the new 0.
      watches_.erase(watches_.begin() + (ptrdiff_t)n);
      text = "DebugRemoveWatch(" + S + ", " + std::to_string(n) + ") ";
    } else if (sub == "open") {
      size_t sp3 = arg.find_first_of(" \t");
      size_t n = (size_t)atoi(arg.substr(0, sp3).c_str());
      if (sp3 == std::string::npos || n >= watches_.size()) {
        Say("usage: watch open N NAME\n");
        return true;
      }
      text = "DebugAddWatchExpandIdent(" + S + ", " + std::to_string(n) + ", " +
             debug_quote(trim(arg.substr(sp3))) + ") ";
    } else {
      std::string expr = sub == "add" ? arg : rest;
      if (!is_path(expr)) {
        Say("a watch is a variable path such as t.a.b\n");
        return true;
      }
      // The number is taken before the list grows: with two watches the new one is number 2.
      text = "DebugAddWatch(" + S + ", " + std::to_string(watches_.size()) +
             ", " + debug_quote(expr) + ") ";
      watches_.push_back(expr);
    }
    if (watches_.empty() && text.empty()) {
      Say("no watches\n");
      return true;
    }
    // The read request follows the change in the same text, so the listing that comes back
    // includes it.
    if (SendCommand(text + "DebugReadWatchVariables(" + S + ")"))
      SetPending(WATCH);
  } else if (cmd == "print" || cmd == "p") {
    if (!NeedState() || rest.empty()) return true;
    // The first free number, used for a watch that is never entered in watches_. HandleEvent finds
    // the answer by this position.
    std::string pos = std::to_string(watches_.size());
    std::string path = rest;
    std::string text;
    print_expr_ = rest;
    if (!is_path(rest)) {
      // Evaluated as a chunk in the program's state: globals only.
      path = kPrintGlobal;
      // The expression runs under pcall, so a runtime error becomes the printed value. The newline
      // before "end" keeps a trailing "--" comment in the expression from swallowing the rest of
      // the chunk.
      std::string code = std::string(kPrintGlobal) +
                         " = '(not an expression)' local ok, v = pcall("
                         "function() return " +
                         rest + "\nend) if ok then " + kPrintGlobal +
                         " = v else " + kPrintGlobal +
                         " = 'error: ' .. tostring(v) end";
      // The fallback text is set by a chunk of its own because a chunk with a syntax error runs
      // none of its statements. For "1 +" the second chunk does not compile and the first one's
      // text is what gets shown.
      text =
          "DebugDoBuffer(" + S + ", " +
          debug_quote(std::string(kPrintGlobal) + " = '(not an expression)'") +
          ") DebugDoBuffer(" + S + ", " + debug_quote(code) + ") ";
    }
    // The watch is added, opened one level so that a table shows its contents, and removed again
    // within one command, which keeps the host's numbering equal to watches_.
    text += "DebugAddWatch(" + S + ", " + pos + ", " + debug_quote(path) +
            ") DebugAddWatchExpandIdent(" + S + ", " + pos + ", " +
            debug_quote(path) + ") DebugRemoveWatch(" + S + ", " + pos + ")";
    // The helper global is cleared afterwards so that it does not stay behind in the program's
    // globals.
    if (path == kPrintGlobal)
      text += " DebugDoBuffer(" + S + ", " +
              debug_quote(std::string(kPrintGlobal) + " = nil") + ")";
    if (SendCommand(text)) SetPending(PRINT);
  } else if (cmd == "set") {
    if (!NeedState()) return true;
    // The first equals sign splits the text, so the value may contain more: in s = "a=b" the path
    // is s. Without one, the value is empty and the usage is shown.
    size_t eq = rest.find('=');
    std::string path = trim(rest.substr(0, eq));
    std::string value =
        eq == std::string::npos ? "" : trim(rest.substr(eq + 1));
    if (!is_path(path) || value.empty()) {
      Say("usage: set PATH = VALUE (a number, a quoted string or nil)\n");
      return true;
    }
    // The value goes as typed, so a string keeps the user's own quotes. The locals are read back
    // in the same command to show the result.
    if (SendCommand("DebugSetVariable(" + S + ", " + debug_quote(path) + ", " +
                    value + ") DebugReadLocalVariables(" + S + ")"))
      SetPending(LOCALS);
  } else if (cmd == "backtrace" || cmd == "bt" || cmd == "where") {
    ShowStack();
  } else if (cmd == "list" || cmd == "ls") {
    std::string file = file_;
    int n = line_;
    if (!rest.empty() && !parse_location(rest, file_, &file, &n)) {
      Say("usage: list [FILE:]LINE\n");
      return true;
    }
    if (file.empty()) {
      Say("no current location\n");
      return true;
    }
    ShowSource(file, n, 5, 5);
  } else if (cmd == "state") {
    if (rest.empty()) {
      std::string out;
      for (const std::string& s : states_)
        out += (s == state_ ? "* " : "  ") + s + "\n";
      Say(out.empty() ? "no states\n" : out);
    } else {
      state_ = rest;
    }
  } else {
    Say("unknown command '" + cmd + "' (try help)\n");
  }
  return true;
}

// At a terminal an empty line repeats the last resuming command; in a command file blank lines do
// nothing.
bool Debugger::HandleLine(const std::string& line) {
  std::string text = trim(line);
  if (text.empty() && tty_) text = repeat_;
  return Command(text);
}

int Debugger::Run(const sockaddr_in& host, uint16_t listen_port) {
  // For a host on this machine the port is opened on the loopback address only; a remote host must
  // be able to connect back, so then it is opened on all addresses.
  uint32_t ip = net_is_loopback(host.sin_addr) ? INADDR_LOOPBACK : INADDR_ANY;
  if (!client_.Listen(ip, listen_port)) {
    fprintf(stderr, "brindle-debug: cannot listen on port %u\n",
            (unsigned)listen_port);
    return 1;
  }
  if (!client_.SendHello(host, "LuaDebugger", 5000, kDebugHelloMagic)) {
    fprintf(stderr, "brindle-debug: cannot reach %s\n",
            net_address_text(host).c_str());
    return 1;
  }
  // Waits up to ten seconds in steps of 50 ms for the host to connect back.
  double deadline = plat_monotonic_ms() + 10000;
  while (!client_.AcceptIfReady(50)) {
    if (plat_monotonic_ms() > deadline) {
      fprintf(stderr, "brindle-debug: %s did not connect back\n",
              net_address_text(host).c_str());
      return 1;
    }
  }
  Say("connected to " + net_address_text(host) + "\n");
  stop_seen_ = false;
  // The session begins as if the program had just been resumed, so a command file does not start
  // before the first stop has been shown.
  SetPending(STOP);

#ifdef BRINDLE_HAVE_LIBEDIT
  // The callback form of line editing takes characters as they arrive, so the loop can go on
  // serving the host while a line is half typed.
  if (tty_) rl_callback_handler_install(kPrompt, on_line);
#endif
  std::string input;  // plain lines not yet complete
  bool input_open = true;
  for (;;) {
    if (g_interrupted) {
      g_interrupted = 0;
      if (client_.IsConnected() && !state_.empty()) {
        Say("pausing\n");
        stop_seen_ = false;
        SendCommand("DebugBreak()");
        SetPending(STOP);
      }
    }
    // Events first, so a stop is shown before the next command runs.
    bool connected = client_.Pump();
    DebugEvent ev;
    while (client_.Next(&ev, 0)) HandleEvent(ev);
    // Tested only after the queue is drained, so messages that came just before the host closed
    // are still shown.
    if (!connected || quitting_) {
      if (!quitting_) Say("the host closed the connection\n");
      break;
    }
    if (pending_ != NONE && pending_ != STOP &&
        plat_monotonic_ms() - pending_since_ > kReplyTimeoutMs) {
      Say("(no answer from the host)\n");
      SetPending(NONE);
    }
    // Complete plain lines waiting in the buffer.
    if (!tty_ && ReadyForInput()) {
      size_t nl = input.find('\n');
      if (nl != std::string::npos) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!HandleLine(line)) break;
        continue;
      }
      // A last line without a newline is still run. When the buffer is empty the session ends
      // through Quit, which lets the program run on.
      if (!input_open) {
        if (!input.empty()) {
          std::string line;
          line.swap(input);
          if (!HandleLine(line)) break;
          continue;
        }
        Quit();
        break;
      }
    }
    struct pollfd fds[2];
    int nfds = 0;
    fds[nfds++] = {client_.Descriptor(), POLLIN, 0};
    // While a reply is awaited, plain input is left unread and only the connection is polled.
    bool want_input = input_open && (tty_ || ReadyForInput());
    if (want_input) fds[nfds++] = {0, POLLIN, 0};
    // The 100 ms limit brings the loop round often enough to notice a reply that has timed out.
    int rc = poll(fds, (nfds_t)nfds, 100);
    if (rc < 0 && errno != EINTR) break;
    // want_input is tested before fds[1], which is filled in only when input is wanted. POLLHUP
    // counts as input because a closed pipe may report only that, and the read must happen to see
    // the end.
    if (rc <= 0 || !want_input || (fds[1].revents & (POLLIN | POLLHUP)) == 0)
      continue;
#ifdef BRINDLE_HAVE_LIBEDIT
    if (tty_) {
      rl_callback_read_char();
      if (g_line_done) {
        g_line_done = false;
        g_handling_line = true;
        bool go_on = HandleLine(g_line);
        g_handling_line = false;
        if (!go_on) break;
        rl_replace_line("", 0);  // the next line starts empty
      }
      continue;
    }
#endif
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      // With plain lines the loop continues, since commands already in the buffer have still to
      // run.
      input_open = false;
      if (tty_) {
        Quit();
        break;
      }
      continue;
    }
    input.append(buf, (size_t)n);
    if (tty_) {  // a terminal without line editing
      size_t nl;
      bool leave = false;
      while ((nl = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (!HandleLine(line)) {
          leave = true;
          break;
        }
      }
      if (leave) break;
      fputs(kPrompt, stdout);
      fflush(stdout);
    }
  }
#ifdef BRINDLE_HAVE_LIBEDIT
  if (tty_) rl_callback_handler_remove();
#endif
  // Let the last commands reach the host before the connection closes.
  for (int i = 0; i < 50 && client_.IsConnected(); i++) {
    DebugEvent ignored;
    if (!client_.Next(&ignored, 10)) break;
  }
  client_.Close();
  return 0;
}

void usage(FILE* out) {
  fprintf(out,
          "usage: brindle-debug [--listen-port N] HOST[:PORT]\n"
          "Attaches to a program running under the Brindle debugging server\n"
          "(for example 'brindle --debug-wait app.lua') on HOST, port %d\n"
          "unless given.  The host connects back to this program on a free\n"
          "port (or on N).  Type 'help' for the commands.\n",
          kDefaultPort);
}

}  // namespace

int main(int argc, char** argv) {
  // Zero asks the system for any free port.
  uint16_t listen_port = 0;
  const char* target = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    // Given as the last argument, without a number, the option falls through to the usage error.
    if (a == "--listen-port" && i + 1 < argc) {
      long n = strtol(argv[++i], nullptr, 10);
      if (n < 0 || n > 65535) {
        usage(stderr);
        return 1;
      }
      listen_port = (uint16_t)n;
    } else if (a[0] != '-' && target == nullptr) {
      target = argv[i];
    } else {
      usage(stderr);
      return 1;
    }
  }
  if (target == nullptr) {
    usage(stderr);
    return 1;
  }
  std::string endpoint = target;
  // "localhost" becomes "localhost:3536", so the parser below is given a port in either case.
  if (endpoint.find(':') == std::string::npos)
    endpoint += ":" + std::to_string(kDefaultPort);
  sockaddr_in host;
  if (!net_parse_endpoint(endpoint.c_str(), &host)) {
    fprintf(stderr, "brindle-debug: bad or unknown host '%s'\n", target);
    return 1;
  }
  // Writing to a connection the host has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Both ends must be terminals: with output sent to a file, prompts and line editing would end up
  // in it. Ctrl-C becomes a pause only in this mode; otherwise it keeps its default effect and
  // ends the debugger.
  bool tty = isatty(0) && isatty(1);
  if (tty) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;  // no SA_RESTART: poll returns at once
    sigaction(SIGINT, &sa, nullptr);
  }
  Debugger d(tty);
  return d.Run(host, listen_port);
}
