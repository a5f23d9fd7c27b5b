/*
 * Stands between an editor that speaks the Debug Adapter Protocol on two descriptors and a Lua
 * host that takes text commands over a socket. Run polls both sides and a launched child's pipes
 * in one thread: editor messages go through HandleMessage and Dispatch to a handler, host packets
 * through PumpHost to HandleHostEvent, which fills the cached locals, watch rows, call stack and
 * files. A handler that needs an answer sends a command and pumps host packets in WaitFor until an
 * update counter moves. OnStopped opens a stop and ResumeHost ends it; frames and variable
 * references live just between them. A thrown Failure becomes the request's error response.
 */
#include "tools/dap/dap_adapter.h"

#include <errno.h>
#include <math.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "debugger/network_server.h"
#include "platform/platform.h"

using json = nlohmann::json;

namespace {

// Limits one wait for one answer, not a whole request: LoadFrames may wait once for its watch and
// once more for the expansion.
const int kReplyTimeoutMs = 10000;
// Fixed for launch, and the default for attach when the editor gives no 'timeout'.
const int kConnectTimeoutMs = 10000;
// LoadFrames asks for levels 2 to 201 (2 + 200 - 1), so calls nested deeper than that are not
// listed.
const int kMaxFrames = 200;
// Global table in the debugged program that holds the results of code the adapter runs there, so
// that a watch can read them by path. Variables leaves it out of the globals.
const char kScratch[] = "__brindle_dap";

// The code that the adapter runs in a stopped program is called from the
// hook, so the stopped function is at this level of debug.getinfo.
const int kFrameLevelBase = 2;

// Output of a Lua program may hold bytes that are not UTF-8. With the default handler the JSON
// library would throw on them; here they become replacement characters and the message still goes
// out.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Symbolic links are followed, and a directory does not count, so a path that passes can be opened
// by the editor as a file.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For a blank string both searches give npos, so b is tested before the length e - b + 1 is used.
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Whether a hit count satisfies a hit condition: "N" or ">= N" (at least
// N hits), "> N", "== N", "< N", "<= N", "% N" (every Nth hit).  False
// with *bad set when the text is none of these.
bool hit_condition_met(const std::string& text, int hits, bool* bad) {
  // The leading operator characters are split off and the rest must be a whole number: ">= 5"
  // gives ">=" and 5. An unlisted mix such as "=>" gets through the number check and is marked bad
  // at the end.
  std::string t = trimmed(text);
  std::string op;
  while (!t.empty() && strchr("<>=%", t[0]) != nullptr) {
    op += t[0];
    t.erase(0, 1);
  }
  t = trimmed(t);
  char* end = nullptr;
  // Without digits strtol leaves end at the start of the text, so "abc" fails the same test for
  // leftovers as "5x" does.
  long n = strtol(t.c_str(), &end, 10);
  *bad = t.empty() || *end != '\0';
  if (*bad) return false;
  if (op.empty() || op == ">=") return hits >= n;
  if (op == ">") return hits > n;
  if (op == "==" || op == "=") return hits == n;
  if (op == "<") return hits < n;
  if (op == "<=") return hits <= n;
  // "% 3" holds on hits 3, 6 and 9. Testing n first keeps "% 0" from dividing by zero; it is
  // simply never met.
  if (op == "%") return n > 0 && hits % n == 0;
  *bad = true;
  return false;
}

// The string value of a value text written as a string ("..."), or false.
bool string_value(const std::string& text, std::string* out) {
  if (text.empty() || text[0] != '"') return false;
  // The text is wrapped in a made-up call so that the message parser undoes the quoting, and no
  // second unquoting routine has to agree with it.
  std::string call = "v(" + text + ")";
  std::vector<DebugMessage> m;
  if (!debug_parse_messages(call.data(), call.size(), &m) || m.empty() ||
      m[0].args.empty() || m[0].args[0].kind != DebugTextItem::STRING)
    return false;
  *out = m[0].args[0].value;
  return true;
}

// Values without a literal form arrive as fixed marks in single quotes. A Lua string comes in
// double quotes, so one that holds the same words is not mistaken for a mark. Text that fits no
// test, such as 3.5, counts as a number.
std::string type_of(const std::string& text) {
  if (text == "'!!!NIL!!!'") return "nil";
  if (text == "'!!!TABLE!!!'") return "table";
  if (text == "'!!!FUNCTION!!!'" || text == "'!!!CFUNCTION!!!'")
    return "function";
  if (text == "'!!!USERDATA!!!'") return "userdata";
  if (text == "true" || text == "false") return "boolean";
  if (text.empty()) return "";
  if (text[0] == '"') return "string";
  if (text[0] == 'L') return "wstring";
  return "number";
}

// How a table entry's key reads: a string key without its quotes, any
// other key in brackets.
std::string key_display(const std::string& key) {
  // SetVariable compares this text with the name the editor sends back, so both must go on using
  // the same form.
  std::string s;
  if (string_value(key, &s)) return s;
  return "[" + debug_display_value(key) + "]";
}

// The value the host should assign, as command text: a number, a quoted
// string or nil.
bool assignable(const std::string& value, std::string* text) {
  // The result is pasted into a host command, so each accepted form is written out anew (nil, a
  // requoted string, a printed number) and the editor's own text is not copied.
  std::string v = value;
  while (!v.empty() && isspace((unsigned char)v.back())) v.pop_back();
  size_t b = v.find_first_not_of(" \t\r\n");
  v = b == std::string::npos ? "" : v.substr(b);
  if (v == "nil") {
    *text = "nil";
    return true;
  }
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    // The counts checked below refuse input that closes the call or adds to it: "a", "b" would
    // give two arguments and "a") x("b" two messages.
    std::string call = "v(" + v + ")";
    std::vector<DebugMessage> m;
    if (!debug_parse_messages(call.data(), call.size(), &m) || m.size() != 1 ||
        m[0].args.size() != 1 || m[0].args[0].kind != DebugTextItem::STRING ||
        m[0].args[0].wide)
      return false;
    *text = debug_quote(m[0].args[0].value);
    return true;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // refuse a good number. The isfinite test is needed as well, since strtod also reads "inf" and
  // "nan".
  errno = 0;
  double d = strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno == ERANGE || !isfinite(d))
    return false;
  char buf[64];
  // Seventeen significant digits bring any double back exactly, so 0.1 is sent as
  // 0.10000000000000001 and hexadecimal 0x10 as 16.
  snprintf(buf, sizeof buf, "%.17g", d);
  *text = buf;
  return true;
}

// Lua code run in the stopped program.  `scratch_field` receives the
// result in the adapter's table, which is removed when the program
// resumes.
std::string scratch_store(const std::string& field, const std::string& value) {
  // The field is quoted as a string key, while the value is Lua source, usually the name of a
  // local. rawget and rawset pass by a metatable on _G, which might refuse unknown globals, and
  // the table is created at its first use.
  return "local __t = rawget(_G, '" + std::string(kScratch) +
         "') or {} rawset(_G, '" + kScratch + "', __t) __t[" +
         debug_quote(field) + "] = " + value + "\n";
}

// Collects the variables visible at a level into `vars`/`has` (upvalues
// first, then locals, so inner names win) and the function's globals into G.
std::string visible_variables(int level) {
  // Level 0 becomes debug.getinfo level 2. The generated calls must stay in the body of the chunk,
  // because a helper function around them would shift the levels by one. `has` is kept beside
  // `vars` since a table cannot hold nil: a local whose value is nil must still hide a global of
  // the same name. The code appended by callers uses the locals d, G, vars and has.
  std::string lv = std::to_string(level + kFrameLevelBase);
  return "local d, G, vars, has = debug, _G, {}, {}\n"
         "if type(d) == 'table' and d.getlocal and d.getinfo then\n"
         "  local info = d.getinfo(" +
         lv +
         ", 'f')\n"
         "  if info and info.func then\n"
         "    if getfenv then G = getfenv(info.func) end\n"
         "    local u = 1\n"
         "    while d.getupvalue do\n"
         "      local n, v = d.getupvalue(info.func, u)\n"
         "      if n == nil then break end\n"
         "      vars[n] = v has[n] = true u = u + 1\n"
         "    end\n"
         "  end\n"
         "  local i = 1\n"
         "  while true do\n"
         "    local n, v = d.getlocal(" +
         lv +
         ", i)\n"
         "    if n == nil then break end\n"
         "    vars[n] = v has[n] = true i = i + 1\n"
         "  end\n"
         "end\n";
}

}  // namespace

DapAdapter::DapAdapter(int in_fd, int out_fd, const std::string& self_dir,
                       FILE* log)
    : in_fd_(in_fd), out_fd_(out_fd), self_dir_(self_dir), log_(log) {
  char buf[4096];
  // Relative script paths start from the adapter's own directory until launch or attach brings a
  // 'cwd'.
  if (getcwd(buf, sizeof buf) != nullptr) cwd_ = buf;
}

// ---------------------------------------------------------------------------
// DAP side

void DapAdapter::Send(const json& message) {
  // The number is stamped on a copy here, not by the callers, so responses and events share one
  // rising sequence in the order they are written.
  json m = message;
  m["seq"] = seq_++;
  std::string text = dump(m);
  if (log_ != nullptr) {
    fprintf(log_, "%.3f <- %s\n", plat_monotonic_ms() / 1000, text.c_str());
    fflush(log_);
  }
  std::string framed = dap_frame(text);
  size_t off = 0;
  // A pipe may take only part of the frame. The loop goes on after the bytes already written,
  // because a frame cut short would make the editor lose its place in the stream.
  while (off < framed.size()) {
    ssize_t n = write(out_fd_, framed.data() + off, framed.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the editor is gone
      input_open_ = false;
      quit_ = true;
      return;
    }
    off += (size_t)n;
  }
}

void DapAdapter::SendEvent(const std::string& event, const json& body) {
  Send({{"type", "event"}, {"event", event}, {"body", body}});
}

// Empty text is dropped here, which lets PumpChild pass on whatever it read without checking
// first.
void DapAdapter::Output(const std::string& category, const std::string& text) {
  if (!text.empty())
    SendEvent("output", {{"category", category}, {"output", text}});
}

// Answers each message with exactly one response, malformed ones included. Dispatch supplies the
// body or throws, and events that must follow the response are sent only when it succeeded.
void DapAdapter::HandleMessage(const std::string& body) {
  if (log_ != nullptr) {
    fprintf(log_, "%.3f -> %s\n", plat_monotonic_ms() / 1000, body.c_str());
    fflush(log_);
  }
  // The last argument turns exceptions off, so bad text gives a discarded value instead. No
  // sequence number can be read from it, hence the 0 in the answer.
  json msg = json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    Send({{"type", "response"},
          {"request_seq", 0},
          {"success", false},
          {"command", ""},
          {"message", "the message is not a JSON object"}});
    return;
  }
  int request_seq = 0;
  std::string command;
  if (msg.contains("seq") && msg["seq"].is_number_integer())
    request_seq = msg["seq"].get<int>();
  if (msg.contains("command") && msg["command"].is_string())
    command = msg["command"].get<std::string>();
  json response = {
      {"type", "response"}, {"request_seq", request_seq}, {"command", command}};
  if (!msg.contains("type") || msg["type"] != "request" || command.empty()) {
    response["success"] = false;
    response["message"] =
        "not a request (a 'type' of \"request\" and a "
        "'command' are needed)";
    Send(response);
    return;
  }
  // Missing or odd arguments turn into an empty object, so handlers can call contains and value on
  // them directly; value throws on anything but an object.
  json args = msg.contains("arguments") ? msg["arguments"] : json::object();
  if (!args.is_object()) args = json::object();
  bool after = false;  // the request's own follow-up events come after it
  try {
    // Handlers with nothing to report return a null value, and the response then has no body at
    // all.
    json body = Dispatch(command, args);
    response["success"] = true;
    if (!body.is_null()) response["body"] = body;
    after = true;
  } catch (const Failure& f) {
    response["success"] = false;
    response["message"] = f.message;
    response["body"] = {{"error", {{"id", 1}, {"format", f.message}}}};
  } catch (const json::exception& e) {
    // Reached when an argument has the wrong type, such as a text for 'port', because the
    // library's value and get throw on it. Handlers therefore need no type check where a default
    // is enough.
    response["success"] = false;
    response["message"] = std::string("bad arguments: ") + e.what();
  }
  Send(response);
  if (!after) return;
  try {
    // This event asks the editor for its breakpoints. Launch and Attach return only after Connect
    // has succeeded, so the breakpoints can go straight to the host.
    if (command == "launch" || command == "attach") {
      SendEvent("initialized");
    } else if (command == "disconnect") {
      // Set only now, since Run leaves its loop on this flag and the response had to be written
      // first.
      quit_ = true;
    } else if (command == "configurationDone") {
      // States that connected before the configuration was complete were held back by EnableState
      // and are switched on here.
      for (const std::string& s : states_) EnableState(s);
    }
  } catch (const Failure&) {
    // The host is gone; HostGone has told the editor.
  }
}

// The order of the tests decides the error the editor sees: first a missing 'initialize', then the
// requests that work without a program, then unknown names, and last the requests that need a
// program.
json DapAdapter::Dispatch(const std::string& command, const json& args) {
  if (command == "initialize") return Initialize(args);
  if (!initialized_) throw Failure{"the first request must be 'initialize'"};
  if (command == "launch") return Launch(args);
  if (command == "attach") return Attach(args);
  if (command == "disconnect") return Disconnect(args);
  if (command == "setBreakpoints") return SetBreakpoints(args);
  if (command == "setExceptionBreakpoints") {
    // An empty filter list is accepted with an empty result. A named filter is refused, as
    // Initialize offers none.
    if (args.contains("filters") && args["filters"].is_array() &&
        !args["filters"].empty())
      throw Failure{"there are no exception filters"};
    return {{"breakpoints", json::array()}};
  }
  if (command == "threads") return Threads();
  if (command == "source") return Source(args);
  if (command == "loadedSources") return LoadedSources();
  static const char* const kNeedProgram[] = {
      "configurationDone", "stackTrace", "scopes",
      "variables",         "evaluate",   "setVariable",
      "continue",          "next",       "stepIn",
      "stepOut",           "pause",      "terminate"};
  bool known = false;
  for (const char* c : kNeedProgram) known = known || command == c;
  if (!known) throw Failure{"unknown request '" + command + "'"};
  if (!launched_ && !attached_)
    throw Failure{"'" + command + "' needs a program: launch or attach first"};
  if (command == "configurationDone") return ConfigurationDone();
  if (command == "stackTrace") return StackTrace(args);
  if (command == "scopes") return Scopes(args);
  if (command == "variables") return Variables(args);
  if (command == "evaluate") return Evaluate(args);
  if (command == "setVariable") return SetVariable(args);
  // The second argument of Resume is kept as the reason to give for the next stop; OnStopped may
  // replace it once it knows where the program stopped.
  if (command == "continue") return Resume("DebugGo()", "breakpoint");
  if (command == "next") return Resume("DebugStepOver()", "step");
  if (command == "stepIn") return Resume("DebugStepInto()", "step");
  if (command == "stepOut") return Resume("DebugStepOut()", "step");
  if (command == "pause") return Pause();
  // Of the names in kNeedProgram only 'terminate' is left here. A name added to that table without
  // its own test above would end the program.
  return Terminate();
}

json DapAdapter::Initialize(const json&) {
  if (initialized_) throw Failure{"'initialize' was sent already"};
  initialized_ = true;
  // The editor offers a feature only when it is marked true here. Conditions, hit counts and log
  // points are stored by SetBreakpoints and judged by BreakpointWanted in the adapter; the host
  // knows just plain breakpoints.
  return {{"supportsConfigurationDoneRequest", true},
          {"supportsEvaluateForHovers", true},
          {"supportsSetVariable", true},
          {"supportsTerminateRequest", true},
          {"supportTerminateDebuggee", true},
          {"supportsLoadedSourcesRequest", true},
          {"supportsConditionalBreakpoints", true},
          {"supportsHitConditionalBreakpoints", true},
          {"supportsLogPoints", true},
          {"supportsFunctionBreakpoints", false},
          {"supportsStepBack", false},
          {"supportsRestartRequest", false},
          {"supportsSetExpression", false},
          {"supportsExceptionInfoRequest", false},
          {"supportsDelayedStackTraceLoading", false},
          {"exceptionBreakpointFilters", json::array()}};
}

std::string DapAdapter::Absolute(const std::string& path) const {
  if (path.empty() || path[0] == '/') return path;
  // With /w as the working directory, "./a.lua" and "a.lua" both give /w/a.lua. Only leading "./"
  // parts are removed, and a ".." stays in the path.
  std::string p = path;
  while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  return cwd_ + "/" + p;
}

// The connection is made backwards: the adapter listens on a port the system picks, sends a hello
// to the host, and the host then connects to it.
void DapAdapter::Connect(const sockaddr_in& host, int timeout_ms,
                         const std::function<bool()>& keep_trying) {
  // For a host on this machine the listener is bound to the loopback address and other machines
  // cannot reach it. A remote host has to get in from outside, so all interfaces are used.
  uint32_t ip = net_is_loopback(host.sin_addr) ? INADDR_LOOPBACK : INADDR_ANY;
  if (!client_.Listen(ip, 0))
    throw Failure{"cannot listen for the host's connection"};
  // One deadline covers both the hellos and the wait for the connection back, so the second loop
  // gets only the time the first one left.
  double deadline = plat_monotonic_ms() + timeout_ms;
  // The host may not be listening yet (a program just started).
  while (!client_.SendHello(host, "LuaDebugger", 1000, kDebugHelloMagic)) {
    // Launch passes a test that fails once the program has ended, which stops the wait early
    // instead of using up the whole timeout.
    if (plat_monotonic_ms() > deadline || !keep_trying())
      throw Failure{"cannot reach the debugging server at " +
                    net_address_text(host)};
    // Output is read during the wait too. A program that fills its pipe would otherwise block
    // before its debugging server answers.
    PumpChild();
    usleep(50 * 1000);
  }
  while (!client_.AcceptIfReady(50)) {
    PumpChild();
    if (plat_monotonic_ms() > deadline || !keep_trying())
      throw Failure{"the debugging server at " + net_address_text(host) +
                    " did not connect back"};
  }
  // Commands are small packets answered at once: sending them without
  // waiting to coalesce them keeps each exchange quick.
  int one = 1;
  setsockopt(client_.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set last, since HostCommand and PumpHost refuse to work without it.
  connected_ = true;
}

// Everything that can be wrong with the arguments is checked before the child is started, so those
// errors leave no process behind to clean up.
json DapAdapter::Launch(const json& args) {
  if (launched_ || attached_) throw Failure{"a program is debugged already"};
  if (!args.contains("program") || !args["program"].is_string() ||
      args["program"].get<std::string>().empty())
    throw Failure{"'program' (the script to run) is missing"};
  std::string program = args["program"];
  if (args.contains("cwd") && args["cwd"].is_string() &&
      !args["cwd"].get<std::string>().empty())
    cwd_ = args["cwd"].get<std::string>();
  stop_on_entry_ = args.value("stopOnEntry", false);
  std::string brindle;
  if (args.contains("brindlePath") && args["brindlePath"].is_string())
    brindle = args["brindlePath"];
  // The interpreter is looked for in this order: 'brindlePath', taken as given, then the adapter's
  // own directory, then PATH.
  if (brindle.empty()) {
    brindle = self_dir_ + "/brindle";
    if (access(brindle.c_str(), X_OK) != 0) brindle.clear();
  }
  if (brindle.empty()) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // For "/a:/b" the entries start at 0 and 3. The last one has no colon, and the huge count that
    // results is cut to the rest by substr. Testing with <= lets an empty entry at the end count,
    // which like other empty entries means the current directory.
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/brindle";
      if (access(candidate.c_str(), X_OK) == 0) {
        brindle = candidate;
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (brindle.empty())
    throw Failure{"cannot find the 'brindle' interpreter (set brindlePath)"};

  // A free port for the program's debugging server.
  NetSocket probe = NetSocket::Listen(net_make_address(INADDR_LOOPBACK, 0));
  int port = probe.LocalPort();
  // Closed before the program starts, so that the program can bind the same port itself.
  probe.Close();
  if (port == 0) throw Failure{"no free port for the debugging server"};

  std::vector<std::string> argv = {brindle, "--debug=" + std::to_string(port),
                                   "--debug-wait", program};
  // The script's arguments go behind the script name, where they are no longer options of the
  // interpreter.
  if (args.contains("args")) {
    if (!args["args"].is_array()) throw Failure{"'args' must be a list"};
    for (const json& a : args["args"]) {
      if (!a.is_string()) throw Failure{"'args' must hold strings"};
      argv.push_back(a.get<std::string>());
    }
  }
  // The flag tells a JSON null, kept as {false, ""}, from a string, kept as {true, text}, so an
  // empty string remains a real value.
  std::map<std::string, std::pair<bool, std::string>> env;
  if (args.contains("env")) {
    if (!args["env"].is_object()) throw Failure{"'env' must be an object"};
    for (auto it = args["env"].begin(); it != args["env"].end(); ++it) {
      if (it.value().is_null())
        env[it.key()] = {false, ""};
      else if (it.value().is_string())
        env[it.key()] = {true, it.value().get<std::string>()};
      else
        throw Failure{"'env' values must be strings or null"};
    }
  }
  std::string error;
  if (!child_.Start(brindle, argv, cwd_, env, &error)) throw Failure{error};
  // Must be set before Connect, because PumpChild does nothing without it and Connect relies on
  // PumpChild for the program's output.
  launched_ = true;
  // SourceOf searches this list when the host gives only the short name of a file.
  known_paths_.push_back(Absolute(program));
  try {
    Connect(net_make_address(INADDR_LOOPBACK, (uint16_t)port),
            kConnectTimeoutMs, [this] { return !child_.Reap(); });
  } catch (const Failure& f) {
    // The output is read before the program is ended and again afterwards, to catch its last
    // words, which often say why it failed. launched_ is cleared only after both reads, and then a
    // new launch is possible.
    PumpChild();
    child_.Terminate(1000);
    PumpChild();
    launched_ = false;
    throw Failure{f.message + " (the program " +
                  (child_.Exited() ? "exited with status " +
                                         std::to_string(child_.ExitCode())
                                   : std::string("did not start")) +
                  ")"};
  }
  return json();
}

json DapAdapter::Attach(const json& args) {
  if (launched_ || attached_) throw Failure{"a program is debugged already"};
  std::string host = "127.0.0.1";
  if (args.contains("host") && args["host"].is_string()) host = args["host"];
  int port = args.value("port", 3536);
  if (port < 1 || port > 65535) throw Failure{"'port' must be 1 to 65535"};
  if (args.contains("cwd") && args["cwd"].is_string() &&
      !args["cwd"].get<std::string>().empty())
    cwd_ = args["cwd"].get<std::string>();
  stop_on_entry_ = args.value("stopOnEntry", false);
  sockaddr_in addr;
  std::string endpoint = host + ":" + std::to_string(port);
  if (!net_parse_endpoint(endpoint.c_str(), &addr))
    throw Failure{"unknown host '" + host + "'"};
  int timeout = args.value("timeout", kConnectTimeoutMs);
  // Timeouts below 100 ms are raised to 100, so a 0 still leaves time for an answer. There is no
  // child to watch, so only the deadline ends the attempts.
  Connect(addr, timeout < 100 ? 100 : timeout, [] { return true; });
  // Set only after Connect has returned, so the editor can try again after a failed attach.
  attached_ = true;
  return json();
}

json DapAdapter::ConfigurationDone() {
  // Only the flag is set. HandleMessage enables the waiting states after the response is out.
  configured_ = true;
  return json();
}

void DapAdapter::EnableState(const std::string& state) {
  // Called both when a state connects and when the configuration is done; whichever comes later
  // does the work. The set keeps a state from being enabled twice and tells Detach what to switch
  // off.
  if (!configured_ || !connected_ || enabled_states_.count(state)) return;
  enabled_states_.insert(state);
  // Makes OnStopped treat the next stop as the arrival of the debugger: it is reported as an entry
  // or run past.
  first_stop_ = true;
  // A launched program waits for this and then stops at its first line;
  // an attached one runs on unless asked to stop.
  // A host that a debugger left stopped stays stopped without saying so:
  // stepping into the next line makes it say where it is.
  std::string text = "DebugOn(" + debug_quote(state) + ")";
  if (attached_) text += stop_on_entry_ ? " DebugStepInto()" : " DebugGo()";
  HostCommand(text);
}

// The request holds the full list for one source, so the old lines are taken out and the new ones
// put in. The host commands are gathered in one text and sent together at the end.
json DapAdapter::SetBreakpoints(const json& args) {
  if (!args.contains("source") || !args["source"].is_object())
    throw Failure{"'source' is missing"};
  const json& src = args["source"];
  std::string path;
  if (src.contains("path") && src["path"].is_string()) path = src["path"];
  if (path.empty() && src.contains("name") && src["name"].is_string())
    path = src["name"];
  if (path.empty()) throw Failure{"the source has no path"};
  std::vector<int> lines;
  std::vector<BreakpointOptions> options;
  auto text_of = [](const json& b, const char* name) {
    return b.contains(name) && b[name].is_string() ? b[name].get<std::string>()
                                                   : std::string();
  };
  if (args.contains("breakpoints") && args["breakpoints"].is_array()) {
    for (const json& b : args["breakpoints"]) {
      if (!b.contains("line") || !b["line"].is_number_integer()) continue;
      lines.push_back(b["line"].get<int>());
      BreakpointOptions bp;
      bp.condition = trimmed(text_of(b, "condition"));
      bp.hit_condition = trimmed(text_of(b, "hitCondition"));
      bp.log_message = text_of(b, "logMessage");
      options.push_back(bp);
    }
  } else if (args.contains("lines") && args["lines"].is_array()) {
    for (const json& l : args["lines"])
      if (l.is_number_integer()) lines.push_back(l.get<int>());
  }
  // The host matches breakpoints by the last part of the name, lower case.
  std::string short_name = debug_short_name(debug_normalise_name(path.c_str()));
  if (std::find(known_paths_.begin(), known_paths_.end(), path) ==
      known_paths_.end())
    known_paths_.push_back(path);
  std::string text;
  // A reference into the map: the loop below empties this list and the next one fills it again,
  // which updates the record in place.
  std::vector<int>& old = breakpoints_[path];
  for (int l : old) {
    auto key = std::make_pair(short_name, l - 1);
    if (--host_breakpoints_[key] == 0) {
      host_breakpoints_.erase(key);
      breakpoint_options_.erase(key);
      text += debug_breakpoint_command(short_name, l - 1, false) + " ";
    }
  }
  old.clear();
  json result = json::array();
  // The older 'lines' form brings no options, so default ones are added here and options[i] exists
  // for each line.
  options.resize(lines.size());
  for (size_t i = 0; i < lines.size(); i++) {
    int l = lines[i];
    if (l < 1) {
      result.push_back(
          {{"verified", false}, {"line", l}, {"message", "lines start at 1"}});
      continue;
    }
    auto key = std::make_pair(short_name, l - 1);
    // A line given twice is counted once, or the shared count would never fall back to 0. It still
    // gets its own entry in the result, as the editor matches results to its list by position.
    if (std::find(old.begin(), old.end(), l) == old.end()) {
      old.push_back(l);
      if (host_breakpoints_[key]++ == 0)
        text += debug_breakpoint_command(short_name, l - 1, true) + " ";
    }
    // Ids are kept when a breakpoint is removed, so setting it again on the same line gives the id
    // the editor already knows.
    int& id = breakpoint_ids_[key];
    if (id == 0) id = next_breakpoint_id_++;
    // The hit count is part of the options, so it starts afresh whenever the editor sends the list
    // for this source again.
    breakpoint_options_[key] = options[i];
    json bp = {{"id", id}, {"verified", true}, {"line", l}, {"source", src}};
    // Tried with 0 hits just to learn whether the text can be read; the result itself does not
    // matter.
    bool bad = false;
    if (!options[i].hit_condition.empty())
      hit_condition_met(options[i].hit_condition, 0, &bad);
    if (bad) {
      bp["verified"] = false;
      bp["message"] =
          "a hit condition is a number, optionally after one of "
          ">= > == < <= %";
    }
    result.push_back(bp);
  }
  // The lookup above created an entry even for an empty list.
  if (old.empty()) breakpoints_.erase(path);
  // Without a connection nothing is lost: host_breakpoints_ has the new set, and HandleHostEvent
  // sends it when a state connects.
  if (!text.empty() && connected_) HostCommand(text);
  return {{"breakpoints", result}};
}

// Each Lua state is shown as a thread. Its id is its place in states_ plus one, and states are
// only ever appended, so an id keeps its meaning for the session.
json DapAdapter::Threads() {
  json threads = json::array();
  for (size_t i = 0; i < states_.size(); i++)
    threads.push_back({{"id", (int)i + 1}, {"name", states_[i]}});
  return {{"threads", threads}};
}

void DapAdapter::RequireStopped() const {
  if (!connected_) throw Failure{"the program is not connected"};
  if (!stopped_) throw Failure{"the program is running; pause it first"};
}

json DapAdapter::Resume(const std::string& command, const std::string& reason) {
  RequireStopped();
  resume_reason_ = reason;
  // An earlier wish to pause must not name the stop that ends this command.
  pause_requested_ = false;
  ResumeHost(command);
  json body = json::object();
  if (command == "DebugGo()") body["allThreadsContinued"] = true;
  return body;
}

json DapAdapter::Pause() {
  if (!connected_) throw Failure{"the program is not connected"};
  if (stopped_) return json();
  pause_requested_ = true;
  // Otherwise a pause asked for before the first stop would be taken for the arrival of the
  // debugger, and OnStopped would run on.
  first_stop_ = false;
  // Stepping into the next line stops the program wherever it is, even when
  // the host takes this in the same breath as the command that resumed it
  // (it would stay stopped without a word after "DebugBreak").
  HostCommand("DebugStepInto()");
  return json();
}

void DapAdapter::ResumeHost(const std::string& command) {
  // The cleanup and the resuming command go out as one text, cleanup first, while the program
  // still stands. Watches are removed from the highest index down, for three of them 2, 1, 0, so
  // that no removal shifts an index still to come.
  std::string text;
  // Forget what was opened during this stop, so the next stop's updates
  // carry only what the editor asks for again.
  for (size_t i = watches_.size(); i-- > 0;)
    text += "DebugRemoveWatch(" + StateArg() + ", " + std::to_string(i) + ") ";
  if (!local_expanded_.empty())
    text += "DebugRemoveLocalExpandIdent(" + StateArg() + ", 0, \"\") ";
  if (scratch_used_)
    text += "DebugDoBuffer(" + StateArg() + ", " +
            debug_quote(std::string("rawset(_G, '") + kScratch + "', nil)") +
            ") ";
  // The records here mirror what the commands above undo at the host. The two must change
  // together, since a watch is addressed by its index in watches_.
  watches_.clear();
  local_expanded_.clear();
  watch_expanded_.clear();
  scratch_used_ = false;
  ClearRefs();
  frames_.clear();
  frames_loaded_ = false;
  stopped_ = false;
  HostCommand(text + command);
}

// ---------------------------------------------------------------------------
// Frames, scopes, variables

void DapAdapter::RunInFrame(const std::string& code) {
  // Every piece of code run this way stores its result in the scratch table, so the flag tells
  // ResumeHost to remove it. Nothing is waited for here: the callers put a watch on the result and
  // wait for that.
  scratch_used_ = true;
  HostCommand("DebugDoBuffer(" + StateArg() + ", " + debug_quote(code) + ")");
}

void DapAdapter::LoadFrames() {
  // StackTrace and Scopes both call this, and the program is asked once for each stop.
  if (frames_loaded_) return;
  frames_loaded_ = true;
  frames_.clear();
  // The host's call-stack table names a function by its name only; the
  // program itself can tell where each level is, when it has the debug
  // library.
  std::string code =
      "local d, s = debug, {}\n"
      "if type(d) == 'table' and d.getinfo then\n"
      "  for l = " +
      std::to_string(kFrameLevelBase) + ", " +
      std::to_string(kFrameLevelBase + kMaxFrames - 1) +
      " do\n"
      "    local i = d.getinfo(l, 'Snl')\n"
      "    if not i then break end\n"
      "    s[#s + 1] = (i.what or '') .. '\\t' .. (i.currentline or -1) ..\n"
      "      '\\t' .. (i.linedefined or -1) .. '\\t' .. (i.name or '') ..\n"
      "      '\\t' .. (i.source or '')\n"
      "  end\n" +
      scratch_store("stack", "s") + "end\n";
  // The store stands inside the test for the debug library. Without the library nothing is stored,
  // the watch shows no entries, and the host's own table is used further down.
  RunInFrame(code);
  std::string root = std::string(kScratch) + ".stack";
  int w = EnsureWatch(root);
  EnsureExpanded(w, root);
  std::vector<std::pair<int, Frame>> levels;
  for (const DebugRow& r : RowsOf(w)) {
    // The watch also gives a row for the table itself; only its direct entries are stack levels.
    if (r.parent != root) continue;
    std::string text;
    if (!string_value(r.value, &text)) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
      size_t tab = text.find('\t', start);
      if (tab == std::string::npos) break;
      parts.push_back(text.substr(start, tab - start));
      start = tab + 1;
    }
    if (parts.size() != 4) continue;
    Frame f;
    f.source = text.substr(start);
    f.line = atoi(parts[1].c_str());
    if (f.line < 0) f.line = 0;
    const std::string& what = parts[0];
    if (!parts[3].empty())
      f.name = parts[3];
    else if (what == "main")
      f.name = "main chunk";
    else if (what == "C")
      f.name = "native function";
    else
      f.name = "function <" +
               base_name(f.source.substr(
                   f.source.empty() || f.source[0] != '@' ? 0 : 1)) +
               ":" + parts[2] + ">";
    levels.emplace_back(atoi(r.name.c_str()), f);
  }
  // The rows need not come in level order, so the numeric keys decide. Comparing them as text
  // would put 10 before 2.
  std::sort(levels.begin(), levels.end(),
            [](const std::pair<int, Frame>& a, const std::pair<int, Frame>& b) {
              return a.first < b.first;
            });
  for (auto& l : levels) frames_.push_back(l.second);
  if (!frames_.empty()) return;
  // Without the debug library: the host's table, and the stopped line's
  // short name for the innermost level.
  for (size_t i = 0; i < host_stack_.size(); i++) {
    const DebugStackEntry& e = host_stack_[i];
    Frame f;
    f.line = e.line < 0 ? 0 : e.line;
    if (e.kind == "function") {
      f.name = e.what;
    } else if (e.kind == "main chunk") {
      f.name = "main chunk";
      f.source = "@" + e.what;
    } else if (e.kind == "c function") {
      f.name = "native function";
    } else {
      f.name = e.what;
      size_t colon = e.what.find(':');
      if (e.what.compare(0, 10, "function <") == 0 &&
          colon != std::string::npos)
        f.source = "@" + e.what.substr(colon + 1);
    }
    // For the innermost level the stop packet knows more than the table: the short name lets
    // SourceOf find a file, and the host's line, counted from 0, is raised by one.
    if (i == 0) {
      f.short_name = stop_short_;
      f.line = stop_line_ + 1;
    }
    frames_.push_back(f);
  }
}

json DapAdapter::StackTrace(const json& args) {
  RequireStopped();
  LoadFrames();
  int start = args.value("startFrame", 0);
  // A count of 0 means all the frames from the start on.
  int levels = args.value("levels", 0);
  if (start < 0) start = 0;
  json frames = json::array();
  // With startFrame 20 and levels 20 this gives frames 20 to 39 with the ids 21 to 40. An id is
  // the level plus one, which Scopes and Evaluate undo, and the total lets the editor ask for the
  // rest.
  for (int i = start; i < (int)frames_.size(); i++) {
    if (levels > 0 && i - start >= levels) break;
    const Frame& f = frames_[(size_t)i];
    json frame = {{"id", i + 1},
                  {"name", f.name},
                  {"line", f.line},
                  {"column", f.line > 0 ? 1 : 0}};
    json src = SourceOf(f);
    if (!src.is_null()) frame["source"] = src;
    if (f.line == 0) frame["presentationHint"] = "subtle";
    frames.push_back(frame);
  }
  return {{"stackFrames", frames}, {"totalFrames", (int)frames_.size()}};
}

// The watch is an index into watches_, -1 for the host's list of locals, or -2 for globals that
// have no watch yet. Numbers run on from ref_base_, so with a base of 7 the first reference is 8.
int DapAdapter::NewRef(int watch, const std::string& path, bool read_only) {
  VarRef r;
  r.watch = watch;
  r.path = path;
  r.read_only_names = read_only;
  refs_.push_back(r);
  return ref_base_ + (int)refs_.size();
}

// Copies a level's locals or upvalues into a scratch field such as locals1 and returns the path of
// the copy. A change to the copy would not reach the frame, so Scopes marks these lists read-only.
// Names whose value is nil do not show up, because the copy is a Lua table.
std::string DapAdapter::FrameSnapshot(int level, const std::string& what) {
  std::string field = what + std::to_string(level);
  // Put first for its local `d` as well, which the code added below uses.
  std::string code = visible_variables(level);
  if (what == "locals") {
    code +=
        "local t, i = {}, 1\n"
        "while type(d) == 'table' and d.getlocal do\n"
        "  local n, v = d.getlocal(" +
        std::to_string(level + kFrameLevelBase) +
        ", i)\n"
        "  if n == nil then break end\n"
        "  t[n] = v i = i + 1\n"
        "end\n";
  } else {
    code +=
        "local t, info = {}, type(d) == 'table' and d.getinfo and "
        "d.getinfo(" +
        std::to_string(level + kFrameLevelBase) +
        ", 'f')\n"
        "local u = 1\n"
        "while info and info.func and d.getupvalue do\n"
        "  local n, v = d.getupvalue(info.func, u)\n"
        "  if n == nil then break end\n"
        "  t[n] = v u = u + 1\n"
        "end\n";
  }
  RunInFrame(code + scratch_store(field, "t"));
  return std::string(kScratch) + "." + field;
}

json DapAdapter::Scopes(const json& args) {
  RequireStopped();
  LoadFrames();
  int frame = args.value("frameId", 1);
  // Frame 1 passes even when no frames could be read, as the host's own locals are still there to
  // show.
  if (frame < 1 || (frame > (int)frames_.size() && frame != 1))
    throw Failure{"no frame " + std::to_string(frame)};
  int level = frame - 1;
  json scopes = json::array();
  // The innermost level uses the locals the host sends by itself. They need no extra exchange and
  // can be changed with DebugSetVariable; outer levels have to be copied.
  if (level == 0) {
    scopes.push_back({{"name", "Locals"},
                      {"presentationHint", "locals"},
                      {"variablesReference", NewRef(-1, "", false)},
                      {"expensive", false}});
  } else {
    std::string root = FrameSnapshot(level, "locals");
    scopes.push_back(
        {{"name", "Locals"},
         {"presentationHint", "locals"},
         {"variablesReference", NewRef(EnsureWatch(root), root, true)},
         {"expensive", false}});
  }
  std::string up = FrameSnapshot(level, "upvalues");
  scopes.push_back({{"name", "Upvalues"},
                    {"variablesReference", NewRef(EnsureWatch(up), up, true)},
                    {"expensive", false}});
  scopes.push_back({{"name", "Globals"},
                    {"variablesReference", NewRef(-2, "_G", false)},
                    {"expensive", true}});
  return {{"scopes", scopes}};
}

// Gives copies, because a wait for the host can replace watch_rows_ while the caller is still
// going through them.
std::vector<DebugRow> DapAdapter::RowsOf(int watch) const {
  if (watch < 0) return locals_;
  std::vector<DebugRow> rows;
  for (size_t i = 0; i < watch_rows_.size(); i++)
    if (watch_of_row_[i] == watch) rows.push_back(watch_rows_[i]);
  return rows;
}

// The pointer leads into a list that the next update from the host replaces, so use or copy the
// row before waiting again.
const DebugRow* DapAdapter::FindRow(int watch, const std::string& path) const {
  if (watch < 0) {
    for (const DebugRow& r : locals_)
      if (r.path == path) return &r;
    return nullptr;
  }
  for (size_t i = 0; i < watch_rows_.size(); i++)
    if (watch_of_row_[i] == watch && watch_rows_[i].path == path)
      return &watch_rows_[i];
  return nullptr;
}

int DapAdapter::EnsureWatch(const std::string& expression) {
  // The index is also the watch's position at the host, so this list must only grow during a stop.
  // A known expression is answered from the rows of the last update, without an exchange.
  for (size_t i = 0; i < watches_.size(); i++)
    if (watches_[i] == expression) return (int)i;
  int pos = (int)watches_.size();
  watches_.push_back(expression);
  // The counter is read before the command goes out, so the answer cannot be missed. It moves on
  // any watch update, even one without rows.
  unsigned before = watch_updates_;
  HostCommand("DebugAddWatch(" + StateArg() + ", " + std::to_string(pos) +
              ", " + debug_quote(expression) + ") DebugReadWatchVariables(" +
              StateArg() + ")");
  if (!WaitFor([&] { return watch_updates_ != before; }, kReplyTimeoutMs))
    throw Failure{"no answer from the program"};
  return pos;
}

void DapAdapter::EnsureExpanded(int watch, const std::string& path) {
  if (watch < 0) {
    // A path opened once stays open at the host until the program resumes, and its entries come
    // with the later updates.
    if (local_expanded_.count(path)) return;
    local_expanded_.insert(path);
    unsigned before = locals_updates_;
    HostCommand("DebugAddLocalExpandIdent(" + StateArg() + ", 0, " +
                debug_quote(path) + ")");
    if (!WaitFor([&] { return locals_updates_ != before; }, kReplyTimeoutMs))
      throw Failure{"no answer from the program"};
    return;
  }
  if (watch_expanded_.count({watch, path})) return;
  watch_expanded_.insert({watch, path});
  unsigned before = watch_updates_;
  HostCommand("DebugAddWatchExpandIdent(" + StateArg() + ", " +
              std::to_string(watch) + ", " + debug_quote(path) + ")");
  if (!WaitFor([&] { return watch_updates_ != before; }, kReplyTimeoutMs))
    throw Failure{"no answer from the program"};
}

json DapAdapter::VariableOf(const DebugRow& row, int watch) {
  // The locals list gives plain names at depth 1. Everywhere else the name is the text of a key
  // and has to go through key_display.
  json v = {
      {"name", row.depth == 1 && watch < 0 ? row.name : key_display(row.name)},
      {"value", debug_display_value(row.value)},
      {"type", type_of(row.value)},
      {"evaluateName", row.path},
      {"variablesReference", 0}};
  // Only tables can be opened. A reference of 0 tells the editor that there is nothing below the
  // value.
  if (row.value == "'!!!TABLE!!!'")
    v["variablesReference"] = NewRef(watch, row.path, false);
  return v;
}

DapAdapter::VarRef DapAdapter::LookupRef(const json& args) {
  int ref = args.value("variablesReference", 0) - ref_base_;
  // With a base of 7 and three references, 8 to 10 are valid. A 7 from an earlier stop comes out
  // as 0 here and is refused.
  if (ref < 1 || ref > (int)refs_.size())
    throw Failure{"no such variables (they belong to an earlier stop)"};
  // Held by reference so that the watch made for the globals is stored and serves later lookups
  // too; the caller gets a copy.
  VarRef& r = refs_[(size_t)ref - 1];
  if (r.watch == -2) r.watch = EnsureWatch("_G");  // the globals, lazily
  return r;
}

void DapAdapter::ClearRefs() {
  // References keep growing across stops, so that one from an earlier
  // stop is recognised as such.
  ref_base_ += (int)refs_.size();
  refs_.clear();
}

json DapAdapter::Variables(const json& args) {
  RequireStopped();
  VarRef r = LookupRef(args);
  json vars = json::array();
  if (r.watch < 0 && r.path.empty()) {
    for (const DebugRow& row : locals_) {
      // The compiler's own slots ("(for index)" and the like) stay hidden.
      if (row.depth != 1 || row.name.empty() || row.name[0] == '(') continue;
      vars.push_back(VariableOf(row, -1));
    }
    return {{"variables", vars}};
  }
  EnsureExpanded(r.watch, r.path);
  std::vector<DebugRow> rows = RowsOf(r.watch);
  bool top = r.read_only_names;
  for (const DebugRow& row : rows) {
    if (row.parent != r.path) continue;
    // Keys still carry their quotes here, so the parenthesis of a name like "(for index)" is the
    // second character and not the first.
    if (top && row.name.size() > 1 && row.name[1] == '(') continue;
    if (r.path == "_G" && row.name == std::string("\"") + kScratch + "\"")
      continue;
    json v = VariableOf(row, r.watch);
    // Inside a snapshot of another frame the path names the copy: give
    // the editor the variable's own name to evaluate.
    if (top) v["evaluateName"] = key_display(row.name);
    vars.push_back(v);
  }
  return {{"variables", vars}};
}

// Evaluates expr at a level: a variable path of the innermost frame is
// read by the host itself, anything else runs in the program with the
// level's variables visible.  *watch and *row give the result; a failure
// throws its message.  Statements (which give no row) only when allowed.
bool DapAdapter::EvaluateAt(const std::string& expr, int level, bool statements,
                            int* watch, DebugRow* row) {
  std::string path;
  if (level == 0 && debug_is_path(expr)) {
    path = expr;
  } else {
    // Each evaluation needs a field of its own. With a name used before, EnsureWatch would hand
    // back the old watch and its old value.
    std::string field = "eval" + std::to_string(++eval_count_);
    // The text is tried as an expression with "return" in front and, if allowed, as a statement
    // after that. Names are looked up among the level's variables before the globals, while
    // assignments go to the globals and leave locals as they are. The result is stored as a value,
    // as a string starting with \1 for an error, or as \2 for a statement that ran.
    std::string code =
        visible_variables(level) +
        "local env = setmetatable({}, {__index = function(_, k)\n"
        "  if has[k] then return vars[k] end return G[k] end,\n"
        "  __newindex = function(_, k, v) G[k] = v end})\n"
        "local src = " +
        debug_quote(expr) +
        "\n"
        "local f, err = loadstring('return ' .. src, '=eval')\n"
        "local stmt = false\n"
        "if not f and " +
        std::string(statements ? "true" : "false") +
        " then\n"
        "  local g = loadstring(src, '=eval')\n"
        "  if g then f, stmt = g, true end\n"
        "end\n"
        "local r\n"
        "if not f then r = '\\1' .. tostring(err)\n"
        "else\n"
        "  if setfenv then setfenv(f, env) end\n"
        "  local ok, v = pcall(f)\n"
        "  if not ok then r = '\\1' .. tostring(v)\n"
        "  elseif stmt then r = '\\2' else r = v end\n"
        "end\n" +
        scratch_store(field, "r");
    RunInFrame(code);
    path = std::string(kScratch) + "." + field;
  }
  int w = EnsureWatch(path);
  const DebugRow* found = FindRow(w, path);
  if (found == nullptr) throw Failure{"no answer from the program"};
  std::string s;
  if (string_value(found->value, &s) && !s.empty() && s[0] == '\1') {
    // Lua puts the chunk name and line in front of the message: "eval:1: bad" loses "eval:" and
    // then "1: ", which leaves "bad". A message with no such number in front stays whole.
    std::string msg = s.substr(1);
    if (msg.compare(0, 5, "eval:") == 0) msg.erase(0, 5);
    size_t b = msg.find_first_not_of(" 0123456789:");
    if (b != std::string::npos && b > 0 && msg[0] <= '9') msg.erase(0, b);
    throw Failure{msg};
  }
  // The mark of a statement that ran without giving a value. The caller must not use the watch or
  // row, which are left unset.
  if (s == "\2" && found->value == "\"\\x02\"") return false;
  *watch = w;
  *row = *found;
  return true;
}

json DapAdapter::Evaluate(const json& args) {
  RequireStopped();
  if (!args.contains("expression") || !args["expression"].is_string())
    throw Failure{"'expression' is missing"};
  std::string expr = trimmed(args["expression"]);
  if (expr.empty()) throw Failure{"nothing to evaluate"};
  // Without a frame the innermost one is used: the default id 1 gives level 0.
  int level = args.value("frameId", 1) - 1;
  if (level < 0) level = 0;
  // Watches and hovers only read; the debug console also runs statements.
  bool statements = args.value("context", std::string("repl")) == "repl";
  int w = -1;
  DebugRow row;
  if (!EvaluateAt(expr, level, statements, &w, &row))
    return {{"result", ""}, {"variablesReference", 0}};
  json v = VariableOf(row, w);
  return {{"result", v["value"]},
          {"type", v["type"]},
          {"variablesReference", v["variablesReference"]}};
}

json DapAdapter::SetVariable(const json& args) {
  RequireStopped();
  VarRef r = LookupRef(args);
  if (!args.contains("name") || !args["name"].is_string() ||
      !args.contains("value") || !args["value"].is_string())
    throw Failure{"'name' and 'value' are needed"};
  std::string name = args["name"], value = args["value"];
  if (r.read_only_names)
    throw Failure{
        "only the variables of the innermost frame, globals and "
        "table fields can be changed"};
  std::string literal;
  if (!assignable(value, &literal))
    throw Failure{"a new value is a number, a quoted string or nil"};
  std::string path;
  if (r.watch < 0 && r.path.empty()) {
    path = name;
  } else {
    // The entries must be loaded before the search, which turns the name shown in the editor back
    // into the path the host understands.
    EnsureExpanded(r.watch, r.path);
    for (const DebugRow& row : RowsOf(r.watch))
      if (row.parent == r.path && key_display(row.name) == name)
        path = row.path;
    // No entry has this name, so it is taken as a new string key that can be written after a dot.
    if (path.empty()) path = r.path + "." + name;
  }
  // Both counters are read before the command. The read request follows the assignment in the same
  // text, so the update waited for already shows the new value.
  unsigned before_l = locals_updates_, before_w = watch_updates_;
  bool locals = r.watch < 0;
  HostCommand(
      "DebugSetVariable(" + StateArg() + ", " + debug_quote(path) + ", " +
      literal + ") " +
      (locals ? "DebugReadLocalVariables(" : "DebugReadWatchVariables(") +
      StateArg() + ")");
  if (!WaitFor(
          [&] {
            return locals ? locals_updates_ != before_l
                          : watch_updates_ != before_w;
          },
          kReplyTimeoutMs))
    throw Failure{"no answer from the program"};
  // Other views of the same data are stale now.
  if (!locals) {
    unsigned before = locals_updates_;
    HostCommand("DebugReadLocalVariables(" + StateArg() + ")");
    // The result is ignored on purpose: the value is already set, and a late refresh of the locals
    // should not make the request fail.
    WaitFor([&] { return locals_updates_ != before; }, kReplyTimeoutMs);
  }
  const DebugRow* row = FindRow(r.watch, path);
  // An entry set to nil disappears from its table, so no row is left to describe it and the
  // assigned text is returned instead.
  if (row == nullptr)
    return {{"value", literal == "nil" ? "nil" : literal},
            {"variablesReference", 0}};
  json v = VariableOf(*row, r.watch);
  return {{"value", v["value"]},
          {"type", v["type"]},
          {"variablesReference", v["variablesReference"]}};
}

// ---------------------------------------------------------------------------
// Sources

int DapAdapter::SourceRef(const std::string& normalised) {
  // Ids start at 1, since a source reference of 0 means none in the protocol. Source finds the
  // name again at id - 1, so names are only appended.
  auto it = source_refs_.find(normalised);
  if (it != source_refs_.end()) return it->second;
  source_ref_names_.push_back(normalised);
  int id = (int)source_ref_names_.size();
  source_refs_[normalised] = id;
  return id;
}

json DapAdapter::SourceForPath(const std::string& path) {
  std::string abs = Absolute(path);
  // A file on disk comes first, so that the editor opens and edits the real one. The text sent by
  // the program is the second choice, and a null result means that the frame has no source to
  // show.
  if (file_exists(abs)) return {{"name", base_name(abs)}, {"path", abs}};
  std::string norm = debug_normalise_name(path.c_str());
  if (files_.count(norm))
    return {{"name", base_name(path)},
            {"sourceReference", SourceRef(norm)},
            {"origin", "sent by the program"}};
  return json();
}

json DapAdapter::SourceOf(const Frame& f) {
  // In Lua a leading '@' marks a source that is a file name. Other sources, such as code given as
  // a string, have no file, and only the short name can help.
  if (!f.source.empty() && f.source[0] == '@')
    return SourceForPath(f.source.substr(1));
  if (f.short_name.empty()) return json();
  // Only the short name is known: a file the editor named, the program,
  // or a file the host sent.
  for (const std::string& p : known_paths_)
    if (debug_short_name(debug_normalise_name(p.c_str())) == f.short_name &&
        file_exists(Absolute(p)))
      return {{"name", base_name(p)}, {"path", Absolute(p)}};
  for (const auto& file : files_)
    if (debug_short_name(file.first) == f.short_name) {
      json s = SourceForPath(file.first);
      if (!s.is_null()) return s;
    }
  return json();
}

json DapAdapter::Source(const json& args) {
  // The protocol may carry the reference directly or inside 'source', so the second place is tried
  // when the first gives 0.
  int ref = args.value("sourceReference", 0);
  if (ref == 0 && args.contains("source") && args["source"].is_object())
    ref = args["source"].value("sourceReference", 0);
  if (ref >= 1 && ref <= (int)source_ref_names_.size()) {
    auto it = files_.find(source_ref_names_[(size_t)ref - 1]);
    if (it != files_.end())
      return {{"content", it->second}, {"mimeType", "text/x-lua"}};
  }
  throw Failure{"no such source"};
}

json DapAdapter::LoadedSources() {
  json list = json::array();
  for (const auto& f : files_) {
    json s = SourceForPath(f.first);
    if (!s.is_null()) list.push_back(s);
  }
  return {{"sources", list}};
}

// ---------------------------------------------------------------------------
// Ending

void DapAdapter::Detach() {
  if (!connected_) return;
  // Leaves the program running on its own. Breakpoints and debugging are switched off before the
  // final DebugGo, or the program could stop again with nobody there to resume it.
  std::string text;
  for (const auto& bp : host_breakpoints_)
    text +=
        debug_breakpoint_command(bp.first.first, bp.first.second, false) + " ";
  for (const std::string& s : enabled_states_)
    text += "DebugOff(" + debug_quote(s) + ") ";
  HostCommand(text + "DebugGo()");
  // Let the commands reach the host before the connection closes.
  DebugEvent ignored;
  for (int i = 0; i < 20 && client_.Next(&ignored, 10); i++) {
  }
  client_.Close();
  connected_ = false;
  stopped_ = false;
}

json DapAdapter::Disconnect(const json& args) {
  bool kill_it = args.value("terminateDebuggee", launched_);
  // By default a launched program is ended and an attached one is let go. An attached program is
  // not ended here even when the editor asks for it.
  if (launched_ && kill_it) {
    client_.Close();
    connected_ = false;
    child_.Terminate(2000);
  } else {
    Detach();
  }
  return json();
}

json DapAdapter::Terminate() {
  if (launched_) {
    child_.Terminate(2000);
    // Picks up the last output, after which CheckChildExit reports the end if the child is already
    // gone.
    PumpChild();
    CheckChildExit();
  } else {
    Detach();
    if (!terminated_sent_) {
      terminated_sent_ = true;
      SendEvent("terminated");
    }
  }
  return json();
}

void DapAdapter::HostGone() {
  connected_ = false;
  stopped_ = false;
  stop_pending_ = false;
  if (attached_ && !terminated_sent_) {
    Output("console", "The debugging server closed the connection.\n");
    terminated_sent_ = true;
    SendEvent("terminated");
  }
  // For a launched program a lost connection mostly means that it is ending, so no event is sent
  // yet. CheckChildExit then reports the exit, or ends the session when the process is still there
  // after two seconds.
  if (launched_) host_lost_at_ = plat_monotonic_ms();
}

// ---------------------------------------------------------------------------
// Host side

void DapAdapter::HostCommand(const std::string& text) {
  if (!connected_) throw Failure{"the program is not connected"};
  if (log_ != nullptr) {
    fprintf(log_, "%.3f host <- %s\n", plat_monotonic_ms() / 1000,
            text.c_str());
    fflush(log_);
  }
  if (!client_.Send(text)) {
    // Brings the state up to date and tells the editor before the exception leaves, so callers
    // that catch the Failure have nothing more to do.
    HostGone();
    throw Failure{"the connection to the program is lost"};
  }
}

// Waits for the first packet only and then takes what is already there. It can be entered again
// from within itself: a stop handled here may evaluate a breakpoint's condition, which waits in
// WaitFor and pumps once more.
void DapAdapter::PumpHost(int timeout_ms) {
  if (!connected_) return;
  // A local, so a nested call cannot overwrite the event this one is still handling.
  DebugEvent ev;
  bool first = true;
  while (client_.Next(&ev, first ? timeout_ms : 0)) {
    first = false;
    HandleHostEvent(ev);
    if (!connected_) return;
  }
  if (!client_.IsConnected()) HostGone();
}

// Keeps host packets and the child's output moving until the test holds, and returns false on a
// timeout or a lost connection. Editor messages are not read meanwhile, so no second request can
// start in the middle of one.
bool DapAdapter::WaitFor(const std::function<bool()>& done, int timeout_ms) {
  double deadline = plat_monotonic_ms() + timeout_ms;
  while (!done()) {
    if (!connected_ || plat_monotonic_ms() > deadline) return false;
    PumpHost(20);
    PumpChild();
  }
  return true;
}

void DapAdapter::HandleHostEvent(const DebugEvent& ev) {
  if (log_ != nullptr) {
    fprintf(log_, "%.3f host -> %s%s\n", plat_monotonic_ms() / 1000,
            ev.text.c_str(), ev.has_raw ? " (and a raw packet)" : "");
    fflush(log_);
  }
  std::vector<DebugMessage> msgs;
  debug_parse_messages(ev.text.data(), ev.text.size(), &msgs);
  if (msgs.empty()) return;  // the connection name the host sends first
  const DebugMessage& m = msgs[0];
  // A missing argument reads as an empty string, so short packets need no checks of their own.
  auto arg = [&m](size_t i) -> std::string {
    return i < m.args.size() ? m.args[i].value : std::string();
  };
  if (m.name == "LuaServerConnect") {
    HostCommand("LuaClientConnect()");
  } else if (m.name == "DebugSendFile") {
    // The text of the file comes in the raw part that goes with the message. SourceForPath and
    // Source look it up under this name.
    files_[arg(0)] = ev.raw;
  } else if (m.name == "LuaDebuggerConnect") {
    std::string s = arg(0);
    // A state that connects again under the same name keeps its thread id and is not announced
    // twice.
    if (std::find(states_.begin(), states_.end(), s) == states_.end()) {
      states_.push_back(s);
      SendEvent("thread",
                {{"reason", "started"}, {"threadId", (int)states_.size()}});
    }
    // Breakpoints go out before EnableState, which can set the program running, so that none of
    // them is passed by.
    std::string text;
    for (const auto& bp : host_breakpoints_)
      text +=
          debug_breakpoint_command(bp.first.first, bp.first.second, true) + " ";
    if (!text.empty()) HostCommand(text);
    EnableState(s);
  } else if (m.name == "DebugSetLocation") {
    if (!debug_location_is_stop(ev.text)) return;
    stop_state_ = arg(0);
    stop_short_ = arg(1);
    stop_line_ = m.args.size() > 2 ? atoi(m.args[2].text.c_str()) : 0;
    // The stop is only noted here. OnStopped runs when the call stack arrives, so host_stack_ is
    // filled before the editor is told and asks for frames.
    stop_pending_ = true;
    stopped_ = false;
  } else if (m.name == "DebugUpdateLocals") {
    if (m.args.size() > 1) locals_ = debug_rows(m.args[1]);
    // Counted even when the packet brought no rows, or a WaitFor on this counter would run into
    // its timeout.
    locals_updates_++;
  } else if (m.name == "DebugUpdateWatch") {
    watch_rows_.clear();
    watch_of_row_.clear();
    if (m.args.size() > 1) watch_rows_ = debug_rows(m.args[1]);
    // A row of depth 1 is the root of a watch, and deeper rows belong to the last root before
    // them: depths 1, 2, 2, 1 give the watches 0, 0, 0, 1. This relies on the host listing its
    // watches in the order of watches_.
    int w = -1;
    for (const DebugRow& r : watch_rows_) {
      if (r.depth == 1) w++;
      watch_of_row_.push_back(w);
    }
    watch_updates_++;
  } else if (m.name == "DebugUpdateCallStack") {
    host_stack_.clear();
    debug_parse_call_stack(ev.raw, &host_stack_);
    if (stop_pending_) {
      stop_pending_ = false;
      OnStopped();
    }
  } else if (m.name == "DebugOutput") {
    // A launched program's output arrives through its pipes already.
    if (!launched_) Output("stdout", arg(0));
  }
}

void DapAdapter::OnStopped() {
  // Data of the last stop is dropped before anything else, because BreakpointWanted below may
  // already run code and open watches for this stop.
  stopped_ = true;
  ClearRefs();
  frames_.clear();
  frames_loaded_ = false;
  eval_count_ = 0;
  std::vector<int> hit;
  auto it = breakpoint_ids_.find({stop_short_, stop_line_});
  // Ids outlive their breakpoints, so the line must also be among those now set at the host.
  if (it != breakpoint_ids_.end() &&
      host_breakpoints_.count({stop_short_, stop_line_}))
    hit.push_back(it->second);
  std::string reason = resume_reason_;
  bool at_breakpoint = !hit.empty();
  if (first_stop_) {
    first_stop_ = false;
    bool wanted = at_breakpoint && BreakpointWanted({stop_short_, stop_line_});
    if (!wanted && !stop_on_entry_) {
      // The program stops at its first line when the debugger arrives;
      // without stopOnEntry it runs on to the first breakpoint.
      ResumeHost("DebugGo()");
      return;
    }
    reason = wanted ? "breakpoint" : "entry";
  } else if (pause_requested_) {
    // A requested pause comes before a breakpoint on the same line, whose condition is then not
    // tested and whose hit is not counted.
    reason = "pause";
  } else if (at_breakpoint) {
    // A step that ends on a breakpoint whose condition does not hold still stops, with the reason
    // "step", because the step itself asked for it. After a continue the program runs on.
    if (BreakpointWanted({stop_short_, stop_line_})) {
      reason = "breakpoint";
    } else if (resume_reason_ != "step") {
      ResumeHost("DebugGo()");  // a condition not met, or a logpoint
      return;
    }
  } else if (reason == "breakpoint") {
    reason = "pause";  // stopped by something else than the editor
  }
  pause_requested_ = false;
  // Falls back to the first thread when the host names a state that never connected.
  int thread = 1;
  for (size_t i = 0; i < states_.size(); i++)
    if (states_[i] == stop_state_) thread = (int)i + 1;
  json body = {
      {"reason", reason}, {"threadId", thread}, {"allThreadsStopped", true}};
  if (!hit.empty()) body["hitBreakpointIds"] = hit;
  SendEvent("stopped", body);
}

bool DapAdapter::BreakpointWanted(const std::pair<std::string, int>& key) {
  auto it = breakpoint_options_.find(key);
  if (it == breakpoint_options_.end()) return true;
  // The reference stays valid through EvaluateAt: only SetBreakpoints changes this map, and no
  // editor request is handled during a wait.
  BreakpointOptions& bp = it->second;
  try {
    if (!bp.condition.empty()) {
      int w = -1;
      DebugRow row;
      if (!EvaluateAt(bp.condition, 0, false, &w, &row)) return true;
      // Follows Lua's idea of truth: only nil and false keep the program running, while 0 and an
      // empty string stop it.
      if (row.value == "'!!!NIL!!!'" || row.value == "false") return false;
    }
    // Counts only the passes on which the condition held. With the condition i > 3 and the hit
    // condition ">= 2", a loop over i counts its first hit at 4 and stops at 5.
    bp.hits++;
    bool bad = false;
    // A hit condition that cannot be read is ignored and the program stops; SetBreakpoints has
    // already reported it as not verified.
    if (!bp.hit_condition.empty() &&
        !hit_condition_met(bp.hit_condition, bp.hits, &bad) && !bad)
      return false;
    // A log point prints its text and never stops, but only after the condition and the hit count
    // have let it through.
    if (!bp.log_message.empty()) {
      Output("console", LogText(bp.log_message) + "\n");
      return false;
    }
  } catch (const Failure& f) {
    // A condition that cannot be evaluated stops, saying why.
    if (connected_)
      Output("console",
             "The breakpoint's condition failed: " + f.message + "\n");
  }
  return true;
}

// A log message with every {expression} replaced by its value.
std::string DapAdapter::LogText(const std::string& message) {
  std::string out;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t open = message.find('{', pos);
    size_t close =
        open == std::string::npos ? open : message.find('}', open + 1);
    // Without a complete pair of braces the rest is copied as it stands, including a lone '{'.
    if (close == std::string::npos) {
      out += message.substr(pos);
      break;
    }
    out += message.substr(pos, open - pos);
    std::string expr = trimmed(message.substr(open + 1, close - open - 1));
    int w = -1;
    DebugRow row;
    try {
      if (EvaluateAt(expr, 0, false, &w, &row)) {
        std::string s;
        // Strings go in without their quotes: with x = "ab" the message "x is {x}!" becomes "x is
        // ab!".
        out += string_value(row.value, &s) ? s : debug_display_value(row.value);
      }
    } catch (const Failure& f) {
      // A failed expression leaves its error in the text, and the parts after it are still filled
      // in.
      out += "{" + f.message + "}";
    }
    pos = close + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Child process

void DapAdapter::PumpChild() {
  if (!launched_) return;
  std::string out = child_.ReadSome(false);
  Output("stdout", out);
  std::string err = child_.ReadSome(true);
  // The interpreter's notes about its debugging server are for a person
  // at a terminal: in the editor they go to the console, not to the
  // program's error output.
  std::string program_err, notes;
  size_t pos = 0;
  while (pos < err.size()) {
    // Lines keep their newline, so the pieces join up unchanged: "ab\ncd" gives "ab\n" and "cd",
    // and the unfinished end is passed on at once.
    size_t nl = err.find('\n', pos);
    size_t end = nl == std::string::npos ? err.size() : nl + 1;
    std::string line = err.substr(pos, end - pos);
    if (line.compare(0, 21, "LuaNetworkServerImpl:") == 0 ||
        line.compare(0, 34, "brindle: debugging server on port ") == 0)
      notes += line;
    else
      program_err += line;
    pos = end;
  }
  Output("console", notes);
  err = program_err;
  Output("stderr", err);
}

void DapAdapter::CheckChildExit() {
  if (!launched_ || exited_sent_ || !child_.Reap()) {
    // A program whose server went away but which does not end: the
    // session is over all the same.
    if (launched_ && !terminated_sent_ && host_lost_at_ > 0 &&
        plat_monotonic_ms() - host_lost_at_ > 2000) {
      terminated_sent_ = true;
      SendEvent("terminated");
    }
    return;
  }
  // Whatever it wrote before it ended comes first.
  for (int i = 0; i < 100 && (child_.OutFd() >= 0 || child_.ErrFd() >= 0);
       i++) {
    // A process started by the program can hold the pipes open after the program has ended, so the
    // loop gives up after 100 rounds with a sleep of 1 ms in each.
    PumpChild();
    if (child_.OutFd() >= 0 || child_.ErrFd() >= 0) usleep(1000);
  }
  // The flags are set before the events go out, so that the end is reported only once even though
  // this runs on every turn of the loop.
  exited_sent_ = true;
  // Closed here and not through HostGone, as the exit itself is the news and no notice of a lost
  // server is needed.
  if (connected_) {
    client_.Close();
    connected_ = false;
    stopped_ = false;
  }
  SendEvent("exited", {{"exitCode", child_.ExitCode()}});
  if (!terminated_sent_) {
    terminated_sent_ = true;
    SendEvent("terminated");
  }
}

// ---------------------------------------------------------------------------
// Main loop

int DapAdapter::Run() {
  while (!quit_) {
    struct pollfd fds[4];
    nfds_t n = 0;
    // The editor's descriptor is in slot 0 only while the input is open, which is why the test
    // after poll checks input_open_ again.
    if (input_open_) fds[n++] = {in_fd_, POLLIN, 0};
    if (connected_) fds[n++] = {client_.Descriptor(), POLLIN, 0};
    if (launched_ && child_.OutFd() >= 0)
      fds[n++] = {child_.OutFd(), POLLIN, 0};
    if (launched_ && child_.ErrFd() >= 0)
      fds[n++] = {child_.ErrFd(), POLLIN, 0};
    // Wakes up every 50 ms even when nothing arrives, so that the child's exit and the two-second
    // limit in CheckChildExit are noticed.
    int rc = poll(fds, n, 50);
    if (rc < 0 && errno != EINTR) break;
    if (input_open_ && rc > 0 &&
        (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t got = read(in_fd_, buf, sizeof buf);
      if (got > 0) {
        framer_.Feed(buf, (size_t)got);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_open_ = false;
      }
    }
    std::string body;
    // Takes all the complete messages at hand, as poll says nothing about bytes already read. This
    // also handles what came just before the input closed.
    for (;;) {
      DapFramer::Status st = framer_.Next(&body);
      if (st == DapFramer::NONE) break;
      if (st == DapFramer::BROKEN) {
        fprintf(stderr, "brindle-dap: unreadable message header; stopping\n");
        // After a broken header there is no telling where the next message starts, so the input
        // counts as closed and the session ends.
        input_open_ = false;
        break;
      }
      HandleMessage(body);
      if (quit_) break;
    }
    if (quit_) break;
    try {
      PumpHost(0);
    } catch (const Failure&) {
      // A command the host did not take: the connection is gone, and
      // HostGone has told the editor.
    }
    PumpChild();
    CheckChildExit();
    if (!input_open_) break;  // the editor is gone
  }
  // However the loop ended, a launched program is not left behind, and an attached one that is
  // still connected is released to run on.
  if (launched_)
    child_.Terminate(2000);
  else if (connected_)
    Detach();
  return 0;
}
