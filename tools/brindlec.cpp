// brindlec: compiles script files into one precompiled chunk.
//
//   brindlec [options] [filenames]
//     -l        list the instructions of the compiled code
//     -o name   write the chunk to name (default luac.out)
//     -p        parse only (check syntax, write nothing)
//     -s        strip debug information
//     -e order  byte order of the output: '<' little, '>' big, '=' native
//     -v        show version information
//     -h        show the usage (also --help)
//     --        stop handling options
//     -         read standard input
//
// Several files are combined into one main function that runs each of them
// in turn, so the chunk behaves like running the files one after another.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#include "chunk/chunk.h"
#include "compiler/opcodes.h"
#include "core/call.h"
#include "core/func.h"
#include "core/memory.h"
#include "core/strings.h"

namespace {

const char* progname = "brindlec";
const char* output = "luac.out";
int listing = 0;
bool dumping = true;
int stripping = 0;
char endian = '=';

[[noreturn]] void fatal(const char* message) {
  fprintf(stderr, "%s: %s\n", progname, message);
  exit(EXIT_FAILURE);
}

[[noreturn]] void cannot(const char* what) {
  fprintf(stderr, "%s: cannot %s %s: %s\n", progname, what, output,
          strerror(errno));
  exit(EXIT_FAILURE);
}

void print_usage(FILE* out) {
  fprintf(out,
          "usage: %s [options] [filenames].\n"
          "Available options are:\n"
          "  -        process stdin\n"
          "  -l       list\n"
          "  -o name  output to file 'name' (default is \"%s\")\n"
          "  -p       parse only\n"
          "  -s       strip debug information\n"
          "  -e order byte order of the output: '<' little, '>' big, '=' "
          "native\n"
          "  -v       show version information\n"
          "  -h       show this help and exit (also --help)\n"
          "  --       stop handling options\n",
          progname, "luac.out");
  fflush(out);
}

// A bad command line: the reason, then the usage, on standard error.
[[noreturn]] void usage(const char* message) {
  if (*message == '-')
    fprintf(stderr, "%s: unrecognized option '%s'\n", progname, message);
  else
    fprintf(stderr, "%s: %s\n", progname, message);
  print_usage(stderr);
  exit(EXIT_FAILURE);
}

int do_args(int argc, char* argv[]) {
  int version = 0;
  int i;
  if (argv[0] != nullptr && *argv[0] != 0) progname = argv[0];
  for (i = 1; i < argc; i++) {
    if (*argv[i] != '-') break;  // end of options; keep it
    if (!strcmp(argv[i], "--")) {
      ++i;
      if (version) ++version;
      break;
    } else if (!strcmp(argv[i], "-")) {
      break;
    } else if (!strcmp(argv[i], "-l")) {
      ++listing;
    } else if (!strcmp(argv[i], "-o")) {
      output = argv[++i];
      if (output == nullptr || *output == 0) usage("'-o' needs argument");
      if (!strcmp(output, "-")) output = nullptr;
    } else if (!strcmp(argv[i], "-e")) {
      const char* order = argv[++i];
      if (order == nullptr || strlen(order) != 1 ||
          strchr("<>=", order[0]) == nullptr)
        usage("'-e' needs '<', '>' or '='");
      endian = order[0];
    } else if (!strcmp(argv[i], "-p")) {
      dumping = false;
    } else if (!strcmp(argv[i], "-s")) {
      stripping = 1;
    } else if (!strcmp(argv[i], "-v")) {
      ++version;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      print_usage(stdout);
      exit(EXIT_SUCCESS);
    } else {
      usage(argv[i]);
    }
  }
  if (i == argc && (listing || !dumping)) {
    dumping = false;
    argv[--i] = const_cast<char*>("luac.out");
  }
  if (version) {
    printf("%s (%s) compiler\n", BRINDLE_RELEASE, LUA_VERSION);
    if (version == argc - 1) exit(EXIT_SUCCESS);
  }
  return i;
}

const Prototype* proto_at(lua_State* L, int i) {
  const TValue* o = L->top + i;
  return val_closure(o)->l.proto;
}

// Builds one main function that calls the main functions of the n chunks
// on the stack top, in order.
const Prototype* combine(lua_State* L, int n) {
  if (n == 1) return proto_at(L, -1);
  Prototype* f = func_new_proto(L);
  set_proto(L->top, f);
  call_incr_top(L);
  f->source = str_literal(L, "=(brindlec)");
  f->frame_size = 1;
  const int pc = 2 * n + 1;
  f->code = mem_new_array(L, (size_t)pc, Instruction);
  f->code_count = pc;
  f->children = mem_new_array(L, (size_t)n, Prototype*);
  f->child_count = n;
  for (int i = 0; i < n; i++) {
    f->children[i] = const_cast<Prototype*>(proto_at(L, i - n - 1));
    f->code[2 * i] = instr_abx(OP_CLOSURE, 0, i);
    f->code[2 * i + 1] = instr_abc(OP_CALL, 0, 1, 1);
  }
  f->code[pc - 1] = instr_abc(OP_RETURN, 0, 1, 0);
  return f;
}

int file_writer(lua_State*, const void* p, size_t size, void* u) {
  return (fwrite(p, size, 1, static_cast<FILE*>(u)) != 1) && (size != 0);
}

struct Job {
  int argc;
  char** argv;
};

int compile(lua_State* L) {
  Job* job = static_cast<Job*>(lua_touserdata(L, 1));
  const int argc = job->argc;
  char** argv = job->argv;
  if (!lua_checkstack(L, argc)) fatal("too many input files");
  for (int i = 0; i < argc; i++) {
    const char* filename = (strcmp(argv[i], "-") == 0) ? nullptr : argv[i];
    if (luaL_loadfile(L, filename) != 0) fatal(lua_tostring(L, -1));
  }
  const Prototype* f = combine(L, argc);
  if (listing) op_disassemble(stdout, f, 1);
  if (dumping) {
    FILE* out = (output == nullptr) ? stdout : fopen(output, "wb");
    if (out == nullptr) cannot("open");
    int status = chunk_write(L, f, file_writer, out, stripping, endian);
    if (status != 0) cannot("write");
    if (ferror(out)) cannot("write");
    if (out != stdout && fclose(out)) cannot("close");
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int i = do_args(argc, argv);
  argc -= i;
  argv += i;
  if (argc <= 0) usage("no input files given");
  lua_State* L = luaL_newstate();
  if (L == nullptr) fatal("not enough memory for state");
  Job job{argc, argv};
  if (lua_cpcall(L, compile, &job) != 0) fatal(lua_tostring(L, -1));
  lua_close(L);
  return EXIT_SUCCESS;
}
