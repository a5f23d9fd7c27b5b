// brindle: the stand-alone interpreter.
//
//   brindle [options] [script [args]]
//
// Options run in order before the script: -e stat runs a statement, -l name
// requires a library, -i enters interactive mode after the script, -v shows
// the version, -h (--help) shows the usage, -- stops option handling and -
// runs standard input.  The script's arguments reach it as `...` and in the
// global table `arg` (the script at index 0, its arguments from 1, the
// interpreter and its options below 0).  LUA_INIT, when set, is run first:
// "@file" runs that file, anything else is run as a statement.
// --debug[=PORT] runs everything under the remote debugging server (see
// brindle-debug); --debug-wait also waits for a debugger to attach first.
// --sandbox opens only the safe library profile of brindle_sandbox.h and
// ignores LUA_INIT; --memory-limit SIZE (bytes, or with K, M or G; 64M
// under --sandbox unless given) caps the memory of the universe, and
// --time-limit TIME (seconds, or with ms or s) the wall time of each chunk
// run (the script, each -e, each line at the prompt).
//
// The interactive prompt edits lines and keeps a history (in
// ~/.brindle_history) when the program is built with libedit; otherwise it
// reads plain lines.  A line that is an expression prints its values, any
// other line runs as a statement, and a statement that stops in the middle
// continues on the next line.  Ctrl-C at the prompt drops what was typed;
// while a script runs it stops the script.
//
// Everything runs inside one protected call so that even a memory error
// while setting up is reported instead of reaching the panic function.

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brindle_sandbox.h"
#include "debugger/debug_host.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#ifdef BRINDLE_HAVE_LIBEDIT
#include <histedit.h>
#include <langinfo.h>
#include <locale.h>
#include <wchar.h>

#include "core/utf8.h"
#endif

static lua_State* g_state = NULL;
static const char* g_progname = LUA_PROGNAME;

// ---------------------------------------------------------------------------
// Interrupts: Ctrl-C stops the running script at its next call, return or
// instruction count through a one-shot hook.  At the prompt it only sets a
// flag, which makes the pending read fail so that the input is dropped.

static void stop_hook(lua_State* L, lua_Debug* ar) {
  (void)ar;
  lua_sethook(L, NULL, 0, 0);
  luaL_error(L, "interrupted!");
}

static void on_interrupt(int sig) {
  signal(sig, SIG_DFL);  // a second Ctrl-C ends the process
  lua_sethook(g_state, stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT,
              1);
}

static volatile sig_atomic_t g_prompt_interrupted = 0;

static void on_prompt_interrupt(int sig) {
  (void)sig;
  g_prompt_interrupted = 1;
}

// Sets the SIGINT handler, returning the one it replaces.  No SA_RESTART:
// a read blocked at the prompt returns with EINTR.
static struct sigaction catch_interrupts(void (*handler)(int)) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old);
  return old;
}

// ---------------------------------------------------------------------------
// Command-line options.  Each option is one row; the parser and the usage
// text both come from this table.

enum class OptionKind {
  Execute,      // -e stat
  Library,      // -l name
  Interactive,  // -i
  Version,      // -v
  Help,         // -h, --help
  EndOptions,   // --
  Stdin,        // -
  Debug,        // --debug[=PORT]
  DebugWait,    // --debug-wait
  Sandbox,      // --sandbox
  MemoryLimit,  // --memory-limit SIZE
  TimeLimit,    // --time-limit TIME
};

struct OptionSpec {
  const char* name;     // as typed
  const char* alias;    // a second spelling, or null
  const char* operand;  // name of the operand in the usage, or null
  const char* help;
  OptionKind kind;
};

static const OptionSpec kOptions[] = {
    {"-e", NULL, "stat", "execute string 'stat'", OptionKind::Execute},
    {"-l", NULL, "name", "require library 'name'", OptionKind::Library},
    {"-i", NULL, NULL, "enter interactive mode after executing 'script'",
     OptionKind::Interactive},
    {"-v", NULL, NULL, "show version information", OptionKind::Version},
    {"-h", "--help", NULL, "show this help and exit", OptionKind::Help},
    {"--", NULL, NULL, "stop handling options", OptionKind::EndOptions},
    {"-", NULL, NULL, "execute stdin and stop handling options",
     OptionKind::Stdin},
    {"--debug", NULL, "[=PORT]",
     "run under the debugging server (port 3536 unless given)",
     OptionKind::Debug},
    {"--debug-wait", NULL, NULL,
     "as --debug, and wait for a debugger before running",
     OptionKind::DebugWait},
    {"--sandbox", NULL, NULL,
     "run with the safe libraries only (and 64M of memory)",
     OptionKind::Sandbox},
    {"--memory-limit", NULL, "SIZE",
     "limit the memory to SIZE bytes (K, M, G suffixes)",
     OptionKind::MemoryLimit},
    {"--time-limit", NULL, "TIME",
     "limit each chunk to TIME seconds (or TIMEms)", OptionKind::TimeLimit},
};

static std::string option_label(const OptionSpec& o) {
  std::string label = o.name;
  if (o.alias) label = label + ", " + o.alias;
  if (o.operand) label = label + (o.operand[0] == '[' ? "" : " ") + o.operand;
  return label;
}

static void print_usage(FILE* out) {
  size_t width = 0;
  for (const OptionSpec& o : kOptions)
    if (option_label(o).size() > width) width = option_label(o).size();
  fprintf(out, "usage: %s [options] [script [args]].\n", g_progname);
  fprintf(out, "Available options are:\n");
  for (const OptionSpec& o : kOptions)
    fprintf(out, "  %-*s  %s\n", (int)width, option_label(o).c_str(), o.help);
  fflush(out);
}

// The options found before the script, and the -e and -l actions in the
// order they were given.
struct Action {
  OptionKind kind;
  const char* operand;
};

struct CommandLine {
  std::vector<Action> actions;
  bool interactive = false;
  bool version = false;
  bool help = false;
  bool execute = false;
  int script = 0;  // index of the script in argv; 0 when there is none
  DebugHostOptions debug;
  bool sandbox = false;
  size_t memory_limit = 0;  // 0: none given
  unsigned long time_limit_ms = 0;
};

// The time limit of each chunk run by do_call (0: none).
static unsigned long g_time_limit_ms = 0;

// "64M", "512K", "1G" or plain bytes; false for anything else.
static bool parse_size(const char* s, size_t* out) {
  if (*s == '=') s++;
  char* end;
  double v = strtod(s, &end);
  if (end == s || v <= 0) return false;
  double scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1024.0;
  if (*end == 'M' || *end == 'm') scale = 1024.0 * 1024;
  if (*end == 'G' || *end == 'g') scale = 1024.0 * 1024 * 1024;
  if (scale != 1) end++;
  if (*end != '\0' || v * scale > (double)(SIZE_MAX / 2)) return false;
  *out = (size_t)(v * scale);
  return *out > 0;
}

// "2s", "2", "500ms"; false for anything else.
static bool parse_time(const char* s, unsigned long* ms) {
  if (*s == '=') s++;
  char* end;
  double v = strtod(s, &end);
  if (end == s || v <= 0) return false;
  double scale = 1000;
  if (strcmp(end, "ms") == 0) {
    scale = 1;
  } else if (strcmp(end, "s") != 0 && *end != '\0') {
    return false;
  }
  if (v * scale > 4.0e9 || v * scale < 1) return false;
  *ms = (unsigned long)(v * scale);
  return true;
}

// Finds the option an argument names.  Options with an operand may carry
// it in the same argument ("-eprint(1)"); *attached points at it then.
static const OptionSpec* find_option(const char* arg, const char** attached) {
  *attached = NULL;
  for (const OptionSpec& o : kOptions) {
    if (strcmp(arg, o.name) == 0 || (o.alias && strcmp(arg, o.alias) == 0))
      return &o;
  }
  for (const OptionSpec& o : kOptions) {
    size_t n = strlen(o.name);
    if (o.operand && strncmp(arg, o.name, n) == 0) {
      *attached = arg + n;
      return &o;
    }
  }
  return NULL;
}

static void command_line_error(const char* format, const char* arg) {
  fprintf(stderr, "%s: ", g_progname);
  fprintf(stderr, format, arg);
  fputc('\n', stderr);
  print_usage(stderr);
}

// Reads the options; false (after reporting it) for a bad command line.
static bool parse_command_line(char** argv, CommandLine* cl) {
  for (int i = 1; argv[i] != NULL; i++) {
    const char* a = argv[i];
    if (a[0] != '-') {
      cl->script = i;
      return true;
    }
    const char* operand;
    const OptionSpec* o = find_option(a, &operand);
    if (o == NULL) {
      command_line_error("unrecognized option '%s'", a);
      return false;
    }
    switch (o->kind) {
      case OptionKind::EndOptions:
        cl->script = argv[i + 1] != NULL ? i + 1 : 0;
        return true;
      case OptionKind::Stdin:
        cl->script = i;
        return true;
      case OptionKind::Interactive:
        cl->interactive = true;
        cl->version = true;  // the interactive banner
        break;
      case OptionKind::Version:
        cl->version = true;
        break;
      case OptionKind::Help:
        cl->help = true;
        break;
      case OptionKind::Debug:
      case OptionKind::DebugWait: {
        bool bad = false;
        if (!debug_host_option(a, &cl->debug, &bad) || bad) {
          command_line_error("bad debugger port in '%s'", a);
          return false;
        }
        break;
      }
      case OptionKind::Sandbox:
        cl->sandbox = true;
        break;
      case OptionKind::MemoryLimit:
      case OptionKind::TimeLimit:
        if (operand == NULL || operand[0] == '\0') operand = argv[++i];
        if (operand == NULL) {
          command_line_error("'%s' needs argument", o->name);
          return false;
        }
        if (o->kind == OptionKind::MemoryLimit
                ? !parse_size(operand, &cl->memory_limit)
                : !parse_time(operand, &cl->time_limit_ms)) {
          command_line_error("bad limit in '%s'", operand);
          return false;
        }
        break;
      case OptionKind::Execute:
      case OptionKind::Library:
        if (operand == NULL) operand = argv[++i];
        if (operand == NULL) {
          command_line_error("'%s' needs argument", o->name);
          return false;
        }
        if (o->kind == OptionKind::Execute) cl->execute = true;
        cl->actions.push_back({o->kind, operand});
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Messages

static void print_message(const char* pname, const char* msg) {
  if (pname) fprintf(stderr, "%s: ", pname);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

// Reports the error value on top of the stack when status is an error.
static int report(lua_State* L, int status) {
  if (status && !lua_isnil(L, -1)) {
    const char* msg = lua_tostring(L, -1);
    if (msg == NULL) msg = "(error object is not a string)";
    print_message(g_progname, msg);
    lua_pop(L, 1);
  }
  return status;
}

static void print_version() {
  fputs(BRINDLE_RELEASE " (" LUA_VERSION ")  " LUA_COPYRIGHT "\n", stdout);
  fflush(stdout);
}

// Message handler: adds a stack traceback when the debug library offers one.
static int add_traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;  // keep other error values as they are
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);    // the message
  lua_pushinteger(L, 2);  // skip this handler and traceback itself
  lua_call(L, 2, 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Running chunks

static int do_call(lua_State* L, int narg, int clear) {
  int base = lua_gettop(L) - narg;  // the function's slot
  lua_pushcfunction(L, add_traceback);
  lua_insert(L, base);
  struct sigaction outside = catch_interrupts(on_interrupt);
  int status = g_time_limit_ms != 0
                   ? brindle_sandbox_pcall(L, narg, clear ? 0 : LUA_MULTRET,
                                           base, 0, g_time_limit_ms)
                   : lua_pcall(L, narg, clear ? 0 : LUA_MULTRET, base);
  sigaction(SIGINT, &outside, NULL);
  lua_remove(L, base);
  // A failed call may leave garbage behind; collect it now.
  if (status != 0) lua_gc(L, LUA_GCCOLLECT, 0);
  return status;
}

static int do_file(lua_State* L, const char* name) {
  int status = luaL_loadfile(L, name);
  if (status == 0) status = do_call(L, 0, 1);
  return report(L, status);
}

static int do_string(lua_State* L, const char* s, const char* name) {
  int status = luaL_loadbuffer(L, s, strlen(s), name);
  if (status == 0) status = do_call(L, 0, 1);
  return report(L, status);
}

static int do_library(lua_State* L, const char* name) {
  lua_getglobal(L, "require");
  lua_pushstring(L, name);
  return report(L, do_call(L, 1, 1));
}

// ---------------------------------------------------------------------------
// Reading lines at the prompt

enum class ReadResult { Line, End, Interrupted };

// Plain reading: one line of any length from standard input.
static ReadResult read_plain_line(const char* prompt, std::string* line) {
  fputs(prompt, stdout);
  fflush(stdout);
  line->clear();
  char buf[LUA_MAXINPUT];
  for (;;) {
    if (fgets(buf, sizeof(buf), stdin) == NULL) {
      if (g_prompt_interrupted) {
        clearerr(stdin);
        return ReadResult::Interrupted;
      }
      // A last line without its newline still counts.
      return line->empty() ? ReadResult::End : ReadResult::Line;
    }
    line->append(buf);
    if (!line->empty() && (*line)[line->size() - 1] == '\n') {
      line->resize(line->size() - 1);
      return ReadResult::Line;
    }
  }
}

#ifdef BRINDLE_HAVE_LIBEDIT

// Line editing through libedit.  The editor works on wide characters in
// the C library's multibyte encoding, so it runs under a UTF-8 character
// locale of its own (the script keeps the process locale).  Characters are
// read by our own function: libedit retries a read that a signal
// interrupted, and Ctrl-C must end the read instead.
class LineEditor {
 public:
  explicit LineEditor(const char* program) {
    locale_ = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (locale_ == (locale_t)0 ||
        strcmp(nl_langinfo_l(CODESET, locale_), "UTF-8") != 0) {
      if (locale_ != (locale_t)0) freelocale(locale_);
      locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    }
    InLocale in(locale_);
    el_ = el_init(program, stdin, stdout, stderr);
    history_ = history_init();
    if (el_ == NULL || history_ == NULL) return;
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT, &LineEditor::prompt_text);
    el_set(el_, EL_GETCFN, &LineEditor::read_char);
    el_source(el_, NULL);  // the user's ~/.editrc, if any
    const char* home = getenv("HOME");
    if (home != NULL && home[0] != '\0') {
      path_ = std::string(home) + "/.brindle_history";
      history(history_, &ev, H_LOAD, path_.c_str());
    }
  }

  ~LineEditor() {
    InLocale in(locale_);
    if (history_ != NULL) history_end(history_);
    if (el_ != NULL) el_end(el_);
    if (locale_ != (locale_t)0) freelocale(locale_);
  }

  bool ok() const { return el_ != NULL && history_ != NULL; }

  ReadResult read(const char* prompt, std::string* line) {
    InLocale in(locale_);
    prompt_ = prompt;
    int count = 0;
    const char* text = el_gets(el_, &count);
    if (g_prompt_interrupted) {
      fputc('\n', stdout);
      fflush(stdout);
      return ReadResult::Interrupted;
    }
    if (text == NULL || count <= 0) return ReadResult::End;
    line->assign(text, (size_t)count);
    if (!line->empty() && (*line)[line->size() - 1] == '\n')
      line->resize(line->size() - 1);
    remember(*line);
    return ReadResult::Line;
  }

 private:
  // Switches the calling thread to the editor's locale for a while.
  class InLocale {
   public:
    explicit InLocale(locale_t l)
        : saved_(l != (locale_t)0 ? uselocale(l) : (locale_t)0) {}
    ~InLocale() {
      if (saved_ != (locale_t)0) uselocale(saved_);
    }

   private:
    locale_t saved_;
  };

  void remember(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
    if (!path_.empty()) history(history_, &ev, H_SAVE, path_.c_str());
  }

  static char* prompt_text(EditLine*) { return const_cast<char*>(prompt_); }

  // Reads one character (UTF-8) from standard input: 1 with a character,
  // 0 at the end of the input, -1 on an error or an interrupt.  Bytes that
  // are not UTF-8 are skipped.
  static int read_char(EditLine*, wchar_t* out) {
    unsigned char bytes[UTF8_MAX_BYTES];
    size_t count = 0;
    for (;;) {
      if (g_prompt_interrupted) return -1;
      unsigned char b;
      ssize_t r = ::read(STDIN_FILENO, &b, 1);
      if (r < 0 && errno == EINTR) continue;  // the flag decides
      if (r < 0) return -1;
      if (r == 0) return 0;
      if (count > 0 && (b < 0x80 || b > 0xBF)) count = 0;  // broken: restart
      bytes[count++] = b;
      int want = utf8_sequence_length(bytes[0]);
      if (want == 0) {
        count = 0;
        continue;
      }
      if ((int)count < want) continue;
      Utf8Char ch = utf8_decode(bytes, count);
      count = 0;
      if (ch.valid) {
        *out = (wchar_t)ch.code;
        return 1;
      }
    }
  }

  static const char* prompt_;
  EditLine* el_ = NULL;
  History* history_ = NULL;
  locale_t locale_ = (locale_t)0;
  std::string path_;
};

const char* LineEditor::prompt_ = "";

#endif  // BRINDLE_HAVE_LIBEDIT

// The prompt's source of lines: the line editor on a terminal, plain
// reading otherwise.
class LineSource {
 public:
  // program names the editor's settings in ~/.editrc.
  explicit LineSource(const char* program) {
#ifdef BRINDLE_HAVE_LIBEDIT
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
      editor_ = new LineEditor(program);
      if (!editor_->ok()) {
        delete editor_;
        editor_ = NULL;
      }
    }
#else
    (void)program;
#endif
  }
  ~LineSource() {
#ifdef BRINDLE_HAVE_LIBEDIT
    delete editor_;
#endif
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Ctrl-C between prompts only sets a flag, which each read clears.
  ReadResult read(const char* prompt, std::string* line) {
    g_prompt_interrupted = 0;
    ReadResult r;
#ifdef BRINDLE_HAVE_LIBEDIT
    if (editor_ != NULL)
      r = editor_->read(prompt, line);
    else
#endif
      r = read_plain_line(prompt, line);
    if (r == ReadResult::Interrupted && !editing()) {
      fputc('\n', stdout);
      fflush(stdout);
    }
    return r;
  }

 private:
  bool editing() const {
#ifdef BRINDLE_HAVE_LIBEDIT
    return editor_ != NULL;
#else
    return false;
#endif
  }

#ifdef BRINDLE_HAVE_LIBEDIT
  LineEditor* editor_ = NULL;
#endif
};

// ---------------------------------------------------------------------------
// Interactive mode

static const char* get_prompt(lua_State* L, int firstline) {
  lua_getfield(L, LUA_GLOBALSINDEX, firstline ? "_PROMPT" : "_PROMPT2");
  const char* p = lua_tostring(L, -1);
  if (p == NULL) p = firstline ? LUA_PROMPT : LUA_PROMPT2;
  lua_pop(L, 1);  // the string stays alive in the globals table
  return p;
}

static bool ends_with(const char* s, size_t len, const char* tail) {
  size_t n = strlen(tail);
  return len >= n && memcmp(s + len - n, tail, n) == 0;
}

// A statement that stops in the middle (a syntax error at the end of the
// input) goes on on the next line.  A string that ends with the line does
// not, unless the line ends in a backslash, which continues the string.
static bool incomplete(lua_State* L, int status, const std::string& text) {
  if (status != LUA_ERRSYNTAX) return false;
  size_t lmsg;
  const char* msg = lua_tolstring(L, -1, &lmsg);
  if (msg == NULL || !ends_with(msg, lmsg, "near '<eof>'")) return false;
  if (ends_with(msg, lmsg, "unfinished string near '<eof>'"))
    return !text.empty() && text[text.size() - 1] == '\\';
  return true;
}

enum { LINE_END = -1, LINE_DROPPED = -2 };

// Reads and compiles what is typed for one prompt, leaving the function
// (or the error message) on the stack.  A first line that compiles as
// `return` followed by the line is an expression and prints its values;
// "=expr" does so explicitly.  Returns the load status, LINE_END at the end
// of the input or LINE_DROPPED after Ctrl-C.
static int load_line(lua_State* L, LineSource* in) {
  lua_settop(L, 0);
  std::string text;
  ReadResult r = in->read(get_prompt(L, 1), &text);
  if (r == ReadResult::End) return LINE_END;
  if (r == ReadResult::Interrupted) return LINE_DROPPED;
  if (!text.empty() && text[0] == '=') {
    text = "return " + text.substr(1);
  } else {
    std::string expression = "return " + text;
    if (luaL_loadbuffer(L, expression.data(), expression.size(), "=stdin") == 0)
      return 0;
    lua_pop(L, 1);  // not an expression: a statement
  }
  for (;;) {
    int status = luaL_loadbuffer(L, text.data(), text.size(), "=stdin");
    if (!incomplete(L, status, text)) return status;
    std::string more;
    r = in->read(get_prompt(L, 0), &more);
    if (r == ReadResult::End) return status;  // report what stopped it
    lua_pop(L, 1);
    if (r == ReadResult::Interrupted) return LINE_DROPPED;
    text += "\n";
    text += more;
  }
}

static void print_results(lua_State* L) {
  if (lua_gettop(L) == 0) return;
  lua_getglobal(L, "print");
  lua_insert(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, 0, 0) != 0) {
    const char* why = lua_tostring(L, -1);
    print_message(g_progname, lua_pushfstring(L, "error calling 'print' (%s)",
                                              why ? why : "?"));
  }
}

static void interactive(lua_State* L) {
  struct sigaction outside = catch_interrupts(on_prompt_interrupt);
  LineSource in(LUA_PROGNAME);
  const char* saved = g_progname;
  g_progname = NULL;  // no program name in front of interactive errors
  int status;
  while ((status = load_line(L, &in)) != LINE_END) {
    if (status == LINE_DROPPED) continue;
    if (status == 0) status = do_call(L, 0, 0);
    report(L, status);
    if (status == 0) print_results(L);
  }
  lua_settop(L, 0);
  fputs("\n", stdout);
  fflush(stdout);
  g_progname = saved;
  sigaction(SIGINT, &outside, NULL);
}

// ---------------------------------------------------------------------------
// Command line

// Pushes the script arguments and leaves the `arg` table on top.
static int push_args(lua_State* L, char** argv, int script) {
  int argc = 0;
  while (argv[argc]) argc++;
  int narg = argc - (script + 1);  // arguments after the script name
  luaL_checkstack(L, narg + 3, "too many arguments to script");
  for (int i = script + 1; i < argc; i++) lua_pushstring(L, argv[i]);
  lua_createtable(L, narg, script + 1);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  return narg;
}

static int run_script(lua_State* L, char** argv, int n) {
  int narg = push_args(L, argv, n);
  lua_setglobal(L, "arg");
  const char* fname = argv[n];
  if (strcmp(fname, "-") == 0 && strcmp(argv[n - 1], "--") != 0)
    fname = NULL;  // standard input
  int status = luaL_loadfile(L, fname);
  lua_insert(L, -(narg + 1));  // the chunk below its arguments
  if (status == 0)
    status = do_call(L, narg, 0);
  else
    lua_pop(L, narg);
  return report(L, status);
}

// Runs the -e and -l options in order.
static int run_actions(lua_State* L, const CommandLine& cl) {
  for (const Action& a : cl.actions) {
    int status = a.kind == OptionKind::Execute
                     ? do_string(L, a.operand, "=(command line)")
                     : do_library(L, a.operand);
    if (status != 0) return 1;
  }
  return 0;
}

static int run_init(lua_State* L) {
  const char* init = getenv(LUA_INIT);
  if (init == NULL) return 0;
  if (init[0] == '@') return do_file(L, init + 1);
  return do_string(L, init, "=" LUA_INIT);
}

struct MainArgs {
  int argc;
  char** argv;
  int status;
};

static int protected_main(lua_State* L) {
  MainArgs* m = static_cast<MainArgs*>(lua_touserdata(L, 1));
  char** argv = m->argv;
  g_state = L;
  if (argv[0] && argv[0][0]) g_progname = argv[0];
  CommandLine cl;
  if (!parse_command_line(argv, &cl)) {
    m->status = 1;
    return 0;
  }
  if (cl.help) {
    print_usage(stdout);
    return 0;
  }
  size_t limit = cl.memory_limit;
  if (limit == 0 && cl.sandbox) limit = (size_t)64 << 20;
  if (limit != 0 && !brindle_sandbox_setmemorylimit(L, limit)) {
    print_message(g_progname, "not enough memory");
    m->status = 1;
    return 0;
  }
  g_time_limit_ms = cl.time_limit_ms;
  lua_gc(L, LUA_GCSTOP, 0);  // no collection while the libraries open
  if (cl.sandbox)
    brindle_sandbox_openlibs(L);
  else
    luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, 0);
  if (cl.debug.enabled && !debug_host_start(L, cl.debug)) {
    print_message(g_progname, "cannot start the debugging server");
    m->status = 1;
    return 0;
  }
  m->status = cl.sandbox ? 0 : run_init(L);
  if (m->status != 0) return 0;
  if (cl.version) print_version();
  m->status = run_actions(L, cl);
  if (m->status != 0) return 0;
  if (cl.script) m->status = run_script(L, argv, cl.script);
  if (m->status != 0) return 0;
  if (cl.interactive) {
    interactive(L);
  } else if (cl.script == 0 && !cl.execute && !cl.version) {
    if (isatty(0)) {
      print_version();
      interactive(L);
    } else {
      m->status = do_file(L, NULL);  // run standard input
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  static char empty_name[] = "";
  static char* no_args[] = {empty_name, NULL};
  if (argc < 1 || argv == NULL) {
    argc = 1;
    argv = no_args;
  }
  lua_State* L = luaL_newstate();
  if (L == NULL) {
    print_message(argv[0], "cannot create state: not enough memory");
    return EXIT_FAILURE;
  }
  MainArgs m = {argc, argv, 0};
  int status = lua_cpcall(L, protected_main, &m);
  report(L, status);
  debug_host_stop();
  lua_close(L);
  return (status || m.status) ? EXIT_FAILURE : EXIT_SUCCESS;
}
