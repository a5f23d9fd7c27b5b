// brindle: the stand-alone interpreter.
//
//   brindle [options] [script [args]]
//
// Options run in order before the script: -e stat runs a statement, -l name
// requires a library, -i enters interactive mode after the script, -v shows
// the version, -- stops option handling and - runs standard input.  The
// script's arguments reach it as `...` and in the global table `arg` (the
// script at index 0, its arguments from 1, the interpreter and its options
// below 0).  LUA_INIT, when set, is run first: "@file" runs that file,
// anything else is run as a statement.
//
// Everything runs inside one protected call so that even a memory error
// while setting up is reported instead of reaching the panic function.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

static lua_State* g_state = NULL;
static const char* g_progname = LUA_PROGNAME;

// ---------------------------------------------------------------------------
// Interrupts: Ctrl-C stops the running script at its next call, return or
// instruction count through a one-shot hook.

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

// ---------------------------------------------------------------------------
// Messages

static void print_usage() {
  fprintf(stderr,
          "usage: %s [options] [script [args]].\n"
          "Available options are:\n"
          "  -e stat  execute string 'stat'\n"
          "  -l name  require library 'name'\n"
          "  -i       enter interactive mode after executing 'script'\n"
          "  -v       show version information\n"
          "  --       stop handling options\n"
          "  -        execute stdin and stop handling options\n",
          g_progname);
  fflush(stderr);
}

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
  print_message(NULL, BRINDLE_VERSION " (" LUA_VERSION ")");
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
  signal(SIGINT, on_interrupt);
  int status = lua_pcall(L, narg, clear ? 0 : LUA_MULTRET, base);
  signal(SIGINT, SIG_DFL);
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
// Interactive mode

static const char* get_prompt(lua_State* L, int firstline) {
  lua_getfield(L, LUA_GLOBALSINDEX, firstline ? "_PROMPT" : "_PROMPT2");
  const char* p = lua_tostring(L, -1);
  if (p == NULL) p = firstline ? LUA_PROMPT : LUA_PROMPT2;
  lua_pop(L, 1);  // the string stays alive in the globals table
  return p;
}

// A syntax error at the end of the input means the statement goes on.
static int incomplete(lua_State* L, int status) {
  if (status != LUA_ERRSYNTAX) return 0;
  static const char kEof[] = "'<eof>'";
  size_t lmsg;
  const char* msg = lua_tolstring(L, -1, &lmsg);
  const size_t ltail = sizeof(kEof) - 1;
  if (msg && lmsg >= ltail && strcmp(msg + lmsg - ltail, kEof) == 0) {
    lua_pop(L, 1);
    return 1;
  }
  return 0;
}

// Reads one line of any length; returns false at the end of the input.
static bool read_line(const char* prompt, std::string* line) {
  fputs(prompt, stdout);
  fflush(stdout);
  line->clear();
  char buf[LUA_MAXINPUT];
  while (fgets(buf, sizeof(buf), stdin) != NULL) {
    line->append(buf);
    if (!line->empty() && (*line)[line->size() - 1] == '\n') {
      line->resize(line->size() - 1);
      return true;
    }
  }
  return !line->empty();  // a last line without its newline
}

static int push_line(lua_State* L, int firstline) {
  std::string line;
  if (!read_line(get_prompt(L, firstline), &line)) return 0;
  if (firstline && !line.empty() && line[0] == '=')  // "=expr" prints expr
    lua_pushfstring(L, "return %s", line.c_str() + 1);
  else
    lua_pushlstring(L, line.data(), line.size());
  return 1;
}

// Leaves a compiled statement (or the error message) on the stack; -1 at
// the end of the input.
static int load_line(lua_State* L) {
  lua_settop(L, 0);
  if (!push_line(L, 1)) return -1;
  int status;
  for (;;) {
    status = luaL_loadbuffer(L, lua_tostring(L, 1), lua_objlen(L, 1), "=stdin");
    if (!incomplete(L, status)) break;
    if (!push_line(L, 0)) return -1;
    lua_pushliteral(L, "\n");
    lua_insert(L, -2);
    lua_concat(L, 3);  // previous lines, "\n", new line
  }
  lua_remove(L, 1);  // the text
  return status;
}

static void interactive(lua_State* L) {
  const char* saved = g_progname;
  g_progname = NULL;  // no program name in front of interactive errors
  int status;
  while ((status = load_line(L)) != -1) {
    if (status == 0) status = do_call(L, 0, 0);
    report(L, status);
    if (status == 0 && lua_gettop(L) > 0) {  // print the results
      lua_getglobal(L, "print");
      lua_insert(L, 1);
      if (lua_pcall(L, lua_gettop(L) - 1, 0, 0) != 0) {
        const char* why = lua_tostring(L, -1);
        print_message(
            g_progname,
            lua_pushfstring(L, "error calling 'print' (%s)", why ? why : "?"));
      }
    }
  }
  lua_settop(L, 0);
  fputs("\n", stdout);
  fflush(stdout);
  g_progname = saved;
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

struct Options {
  bool interactive = false;
  bool version = false;
  bool execute = false;
};

// Returns the index of the script in argv, 0 when there is none, or -1 for
// a malformed option.
static int collect_args(char** argv, Options* o) {
  for (int i = 1; argv[i] != NULL; i++) {
    const char* a = argv[i];
    if (a[0] != '-') return i;  // the script
    switch (a[1]) {
      case '-':
        if (a[2] != '\0') return -1;
        return argv[i + 1] != NULL ? i + 1 : 0;
      case '\0':
        return i;  // "-" is standard input
      case 'i':
        if (a[2] != '\0') return -1;
        o->interactive = true;
        o->version = true;  // the interactive banner
        break;
      case 'v':
        if (a[2] != '\0') return -1;
        o->version = true;
        break;
      case 'e':
      case 'l':
        if (a[1] == 'e') o->execute = true;
        if (a[2] == '\0') {  // the operand is the next argument
          i++;
          if (argv[i] == NULL) return -1;
        }
        break;
      default:
        return -1;
    }
  }
  return 0;
}

// Runs the -e and -l options among argv[1 .. n-1].
static int run_options(lua_State* L, char** argv, int n) {
  for (int i = 1; i < n; i++) {
    if (argv[i] == NULL) continue;
    char opt = argv[i][1];
    if (opt != 'e' && opt != 'l') continue;
    const char* operand = argv[i] + 2;
    if (*operand == '\0') operand = argv[++i];
    int status = opt == 'e' ? do_string(L, operand, "=(command line)")
                            : do_library(L, operand);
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
  lua_gc(L, LUA_GCSTOP, 0);  // no collection while the libraries open
  luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, 0);
  m->status = run_init(L);
  if (m->status != 0) return 0;
  Options o;
  int script = collect_args(argv, &o);
  if (script < 0) {
    print_usage();
    m->status = 1;
    return 0;
  }
  if (o.version) print_version();
  m->status = run_options(L, argv, script > 0 ? script : m->argc);
  if (m->status != 0) return 0;
  if (script) m->status = run_script(L, argv, script);
  if (m->status != 0) return 0;
  if (o.interactive) {
    interactive(L);
  } else if (script == 0 && !o.execute && !o.version) {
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
  lua_close(L);
  return (status || m.status) ? EXIT_FAILURE : EXIT_SUCCESS;
}
