// The io library: file handles over the C runtime's buffered streams,
// default input and output, whole-file reads and writes, and popen.
//
// A handle is a "FILE*" userdata holding the stream pointer (null once
// closed) followed by a tag, so that the library tells its own blocks from
// other userdata given the same metatable.  Its environment table holds the
// "__close" function for its kind of stream: ordinary files, the three
// standard files (which refuse to close) and popen streams.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "core/utf8.h"
#include "libs/tagged_block.h"

namespace {

enum { IO_INPUT = 1, IO_OUTPUT = 2 };

const char* const fnames[] = {"input", "output"};

int push_result(lua_State* L, int ok, const char* filename) {
  int en = errno;  // the API calls below may overwrite errno
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  if (filename)
    lua_pushfstring(L, "%s: %s", filename, strerror(en));
  else
    lua_pushfstring(L, "%s", strerror(en));
  lua_pushinteger(L, en);
  return 3;
}

[[noreturn]] void file_error(lua_State* L, int arg, const char* filename) {
  lua_pushfstring(L, "%s: %s", filename, strerror(errno));
  luaL_argerror(L, arg, lua_tostring(L, -1));
  abort();  // not reached: luaL_argerror raises
}

// The block of a handle.  The stream comes first, so C code that reads a
// handle as a FILE** keeps working.
struct FileHandle {
  FILE* stream;     // null once closed
  const void* tag;  // &file_tag
};

const char file_tag = 0;  // its address marks the blocks of this library

// The handle block at idx, or null when the value is not a userdata made
// by this library (whatever its metatable).
FileHandle* to_handle(lua_State* L, int idx) {
  return to_tagged_block<FileHandle>(L, idx, &file_tag);
}

// A "FILE*" handle at argument 1: the registry metatable and a block of
// this library; anything else is an argument error.
FileHandle* check_handle(lua_State* L) {
  luaL_checkudata(L, 1, LUA_FILEHANDLE);
  FileHandle* h = to_handle(L, 1);
  if (h == nullptr) luaL_typerror(L, 1, LUA_FILEHANDLE);
  return h;
}

int io_type(lua_State* L) {
  luaL_checkany(L, 1);
  FileHandle* h = to_handle(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  if (h == nullptr || !lua_getmetatable(L, 1) || !lua_rawequal(L, -2, -1))
    lua_pushnil(L);
  else if (h->stream == nullptr)
    lua_pushliteral(L, "closed file");
  else
    lua_pushliteral(L, "file");
  return 1;
}

FileHandle* check_open(lua_State* L) {
  FileHandle* h = check_handle(L);
  if (h->stream == nullptr) luaL_error(L, "attempt to use a closed file");
  return h;
}

FILE* tofile(lua_State* L) { return check_open(L)->stream; }

// Creates a closed handle on the stack; its environment (and so its close
// function) is the current function's environment.
FileHandle* new_file(lua_State* L) {
  return new_tagged_block<FileHandle>(L, &file_tag, LUA_FILEHANDLE);
}

// Close function of the standard files: they stay open.
int io_noclose(lua_State* L) {
  lua_pushnil(L);
  lua_pushliteral(L, "cannot close standard file");
  return 2;
}

// Close function of popen streams: the child is not waited for (it was
// detached at creation), so closing always succeeds.
int io_pclose(lua_State* L) {
  FileHandle* h = check_open(L);
  fclose(h->stream);
  h->stream = nullptr;
  lua_pushboolean(L, 1);
  return 1;
}

int io_fclose(lua_State* L) {
  FileHandle* h = check_open(L);
  int ok = (fclose(h->stream) == 0);
  h->stream = nullptr;
  return push_result(L, ok, nullptr);
}

// Pushes the close function of the handle at index 1, or returns false
// when its environment has none.
bool push_closer(lua_State* L) {
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "__close");
  lua_remove(L, -2);
  if (lua_isfunction(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// Closes the handle at index 1 with its close function and returns that
// function's results.  The function is called like any other, so one put
// in the environment by a script cannot recurse without limit.
int aux_close(lua_State* L) {
  if (!push_closer(L)) return luaL_error(L, "file has no close function");
  int base = lua_gettop(L) - 1;
  lua_pushvalue(L, 1);
  lua_call(L, 1, LUA_MULTRET);
  return lua_gettop(L) - base;
}

int io_close(lua_State* L) {
  if (lua_isnone(L, 1)) lua_rawgeti(L, LUA_ENVIRONINDEX, IO_OUTPUT);
  tofile(L);
  return aux_close(L);
}

// A finalizer leaves alone userdata that are not handles of this library
// and handles whose environment lost its close function.
int io_gc(lua_State* L) {
  FileHandle* h = to_handle(L, 1);
  if (h == nullptr || h->stream == nullptr || !push_closer(L)) return 0;
  lua_pushvalue(L, 1);
  lua_call(L, 1, 0);
  return 0;
}

int io_tostring(lua_State* L) {
  FILE* f = check_handle(L)->stream;
  if (f == nullptr)
    lua_pushliteral(L, "file (closed)");
  else
    lua_pushfstring(L, "file (%p)", static_cast<void*>(f));
  return 1;
}

// The modes fopen is guaranteed to accept: r, w or a, then optionally '+'
// and 'b' in either order.
bool valid_mode(const char* mode) {
  if (*mode == 0 || strchr("rwa", *mode) == nullptr) return false;
  const char* rest = mode + 1;
  return strcmp(rest, "") == 0 || strcmp(rest, "+") == 0 ||
         strcmp(rest, "b") == 0 || strcmp(rest, "+b") == 0 ||
         strcmp(rest, "b+") == 0;
}

int io_open(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  FileHandle* h = new_file(L);
  if (!valid_mode(mode)) {
    errno = EINVAL;
    return push_result(L, 0, filename);
  }
  h->stream = fopen(filename, mode);
  return (h->stream == nullptr) ? push_result(L, 0, filename) : 1;
}

// Starts `command` under /bin/sh with one end of a pipe as its standard
// output (mode 'r') or standard input (mode 'w').  The command runs in a
// grandchild whose parent exits at once and is reaped here, so no zombie
// is left and close never waits for the command.
FILE* spawn_command(const char* command, char mode) {
  std::string cmd(command);
  bool join_stderr = false;
  size_t pos = cmd.find("2>&1");
  if (pos != std::string::npos) {
    cmd.replace(pos, 4, "    ");
    join_stderr = true;
  }
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // The parent's end must not leak into other children.
  const int parent_end = (mode == 'r') ? fds[0] : fds[1];
  const int child_end = (mode == 'r') ? fds[1] : fds[0];
  fcntl(parent_end, F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    int en = errno;
    close(fds[0]);
    close(fds[1]);
    errno = en;
    return nullptr;
  }
  if (pid == 0) {
    // Intermediate child: fork the command and leave at once.
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
    int devnull = open("/dev/null", O_RDWR);
    if (mode == 'r') {
      dup2(child_end, STDOUT_FILENO);
      if (devnull >= 0) dup2(devnull, STDIN_FILENO);
      if (join_stderr)
        dup2(child_end, STDERR_FILENO);
      else if (devnull >= 0)
        dup2(devnull, STDERR_FILENO);
    } else {
      dup2(child_end, STDIN_FILENO);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      if (join_stderr && devnull >= 0)
        dup2(STDOUT_FILENO, STDERR_FILENO);
      else if (devnull >= 0)
        dup2(devnull, STDERR_FILENO);
    }
    if (child_end > STDERR_FILENO) close(child_end);
    if (devnull > STDERR_FILENO) close(devnull);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(child_end);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FILE* f = fdopen(parent_end, mode == 'r' ? "r" : "w");
  if (f == nullptr) {
    int en = errno;
    close(parent_end);
    errno = en;
    return nullptr;
  }
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

int io_popen(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  FileHandle* h = new_file(L);
  if (mode[0] != 'r' && mode[0] != 'w') {
    errno = EINVAL;
    return push_result(L, 0, filename);
  }
  h->stream = spawn_command(filename, mode[0]);
  return (h->stream == nullptr) ? push_result(L, 0, filename) : 1;
}

int io_tmpfile(lua_State* L) {
  FileHandle* h = new_file(L);
  h->stream = tmpfile();
  return (h->stream == nullptr) ? push_result(L, 0, nullptr) : 1;
}

// The default input or output.  The slot holds a handle unless a script
// replaced the functions' environment.
FILE* get_iofile(lua_State* L, int findex) {
  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  FileHandle* h = to_handle(L, -1);
  if (h == nullptr)
    luaL_error(L, "standard %s file is not a file handle", fnames[findex - 1]);
  if (h->stream == nullptr)
    luaL_error(L, "standard %s file is closed", fnames[findex - 1]);
  return h->stream;
}

int g_iofile(lua_State* L, int f, const char* mode) {
  if (!lua_isnoneornil(L, 1)) {
    const char* filename = lua_tostring(L, 1);
    if (filename) {
      FileHandle* h = new_file(L);
      h->stream = fopen(filename, mode);
      if (h->stream == nullptr) file_error(L, 1, filename);
    } else {
      tofile(L);  // must be an open handle
      lua_pushvalue(L, 1);
    }
    lua_rawseti(L, LUA_ENVIRONINDEX, f);
  }
  lua_rawgeti(L, LUA_ENVIRONINDEX, f);
  return 1;
}

int io_input(lua_State* L) { return g_iofile(L, IO_INPUT, "r"); }

int io_output(lua_State* L) { return g_iofile(L, IO_OUTPUT, "w"); }

int io_readline(lua_State* L);

void aux_lines(lua_State* L, int idx, int toclose) {
  lua_pushvalue(L, idx);
  lua_pushboolean(L, toclose);
  lua_pushcclosure(L, io_readline, 2);
}

int f_lines(lua_State* L) {
  tofile(L);
  aux_lines(L, 1, 0);
  return 1;
}

int io_lines(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {  // iterate over the default input
    lua_rawgeti(L, LUA_ENVIRONINDEX, IO_INPUT);
    return f_lines(L);
  }
  const char* filename = luaL_checkstring(L, 1);
  FileHandle* h = new_file(L);
  h->stream = fopen(filename, "r");
  if (h->stream == nullptr) file_error(L, 1, filename);
  aux_lines(L, lua_gettop(L), 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Reading

int read_number(lua_State* L, FILE* f) {
  lua_Number d;
  if (fscanf(f, LUA_NUMBER_SCAN, &d) == 1) {
    lua_pushnumber(L, d);
    return 1;
  }
  lua_pushnil(L);  // keeps one value per format processed
  return 0;
}

int test_eof(lua_State* L, FILE* f) {
  int c = getc(f);
  ungetc(c, f);
  lua_pushlstring(L, nullptr, 0);
  return (c != EOF);
}

int read_line(lua_State* L, FILE* f) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (;;) {
    char* p = luaL_prepbuffer(&b);
    if (fgets(p, LUAL_BUFFERSIZE, f) == nullptr) {
      // End of file: the line is what was read so far, if anything.
      luaL_pushresult(&b);
      return (lua_objlen(L, -1) > 0);
    }
    size_t l = strlen(p);
    if (l == 0 || p[l - 1] != '\n') {
      luaL_addsize(&b, l);
    } else {
      luaL_addsize(&b, l - 1);  // the newline is dropped
      luaL_pushresult(&b);
      return 1;
    }
  }
}

int read_chars(lua_State* L, FILE* f, size_t n) {
  // Reads in pieces of at most one buffer until n bytes or end of file.
  size_t piece = LUAL_BUFFERSIZE;
  size_t got;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  do {
    char* p = luaL_prepbuffer(&b);
    if (piece > n) piece = n;
    got = fread(p, 1, piece, f);
    luaL_addsize(&b, got);
    n -= got;
  } while (n > 0 && got == piece);
  luaL_pushresult(&b);
  return (n == 0 || lua_objlen(L, -1) > 0);
}

int g_read(lua_State* L, FILE* f, int first) {
  int nargs = lua_gettop(L) - 1;
  int success;
  int n;
  clearerr(f);
  if (nargs == 0) {  // one line by default
    success = read_line(L, f);
    n = first + 1;
  } else {
    // Room for every result plus the pieces of a buffer.
    luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
    success = 1;
    for (n = first; nargs-- && success; n++) {
      if (lua_type(L, n) == LUA_TNUMBER) {
        size_t l = (size_t)lua_tointeger(L, n);
        if (lua_tonumber(L, n) < 0) l = 0;
        success = (l == 0) ? test_eof(L, f) : read_chars(L, f, l);
      } else {
        const char* p = lua_tostring(L, n);
        luaL_argcheck(L, p && p[0] == '*', n, "invalid option");
        switch (p[1]) {
          case 'n':
            success = read_number(L, f);
            break;
          case 'l':
            success = read_line(L, f);
            break;
          case 'a':  // the rest of the file; never fails
            read_chars(L, f, ~(size_t)0);
            success = 1;
            break;
          default:
            return luaL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  if (ferror(f)) return push_result(L, 0, nullptr);
  if (!success) {
    lua_pop(L, 1);  // the failed format gives nil
    lua_pushnil(L);
  }
  return n - first;
}

int io_read(lua_State* L) { return g_read(L, get_iofile(L, IO_INPUT), 1); }

int f_read(lua_State* L) { return g_read(L, tofile(L), 2); }

int io_readline(lua_State* L) {
  FileHandle* h = to_handle(L, lua_upvalueindex(1));
  if (h == nullptr || h->stream == nullptr)
    luaL_error(L, "file is already closed");
  FILE* f = h->stream;
  int success = read_line(L, f);
  if (ferror(f)) return luaL_error(L, "%s", strerror(errno));
  if (success) return 1;
  // End of file: an iterator that opened the file also closes it.
  if (lua_toboolean(L, lua_upvalueindex(2))) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    aux_close(L);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing and positioning

int g_write(lua_State* L, FILE* f, int arg) {
  int nargs = lua_gettop(L) - 1;
  int status = 1;
  for (; nargs--; arg++) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
      status = status && fprintf(f, LUA_NUMBER_FMT, lua_tonumber(L, arg)) > 0;
    } else if (lua_type(L, arg) == LUA_TWIDESTRING) {
      // Wide strings go out as UTF-8, as print writes them.
      size_t l;
      const unsigned short* ws = lua_tolwstring(L, arg, &l);
      status = status && utf8_write(f, ws, l);
    } else {
      size_t l;
      const char* s = luaL_checklstring(L, arg, &l);
      status = status && (fwrite(s, sizeof(char), l, f) == l);
    }
  }
  return push_result(L, status, nullptr);
}

int io_write(lua_State* L) { return g_write(L, get_iofile(L, IO_OUTPUT), 1); }

int f_write(lua_State* L) { return g_write(L, tofile(L), 2); }

int f_seek(lua_State* L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char* const modenames[] = {"set", "cur", "end", nullptr};
  FILE* f = tofile(L);
  int op = luaL_checkoption(L, 2, "cur", modenames);
  long offset = luaL_optlong(L, 3, 0);
  op = fseek(f, offset, mode[op]);
  if (op) return push_result(L, 0, nullptr);
  lua_pushinteger(L, (lua_Integer)ftell(f));
  return 1;
}

int f_setvbuf(lua_State* L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char* const modenames[] = {"no", "full", "line", nullptr};
  FILE* f = tofile(L);
  int op = luaL_checkoption(L, 2, nullptr, modenames);
  lua_Integer sz = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
  // The C runtime allocates the buffer itself; a size it cannot use is
  // reported as a failure instead of being passed on.
  if (sz <= 0) {
    errno = EINVAL;
    return push_result(L, 0, nullptr);
  }
  int res = setvbuf(f, nullptr, mode[op], (size_t)sz);
  return push_result(L, res == 0, nullptr);
}

int io_flush(lua_State* L) {
  return push_result(L, fflush(get_iofile(L, IO_OUTPUT)) == 0, nullptr);
}

int f_flush(lua_State* L) {
  return push_result(L, fflush(tofile(L)) == 0, nullptr);
}

// ---------------------------------------------------------------------------
// Whole files

int io_readall(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  FILE* f = fopen(filename, "rb");
  if (f == nullptr) return 0;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  size_t nr;
  do {
    char* p = luaL_prepbuffer(&b);
    nr = fread(p, 1, LUAL_BUFFERSIZE, f);
    luaL_addsize(&b, nr);
  } while (nr == LUAL_BUFFERSIZE);
  int failed = ferror(f);
  int en = errno;
  fclose(f);
  luaL_pushresult(&b);
  if (failed) {
    errno = en;
    return push_result(L, 0, nullptr);
  }
  return 1;
}

int io_writeall(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  size_t len;
  const char* data = luaL_checklstring(L, 2, &len);  // checked before opening
  FILE* f = fopen(filename, "wb");
  if (f == nullptr) return 0;
  int ok = fwrite(data, 1, len, f) == len;
  int en = errno;
  if (fclose(f) != 0 && ok) {
    ok = 0;
    en = errno;
  }
  errno = en;
  return push_result(L, ok, nullptr);
}

const luaL_Reg iolib[] = {
    {"close", io_close},   {"flush", io_flush},     {"input", io_input},
    {"lines", io_lines},   {"open", io_open},       {"output", io_output},
    {"popen", io_popen},   {"read", io_read},       {"tmpfile", io_tmpfile},
    {"type", io_type},     {"write", io_write},     {"readall", io_readall},
    {"writeall", io_writeall}, {nullptr, nullptr},
};

const luaL_Reg flib[] = {
    {"close", io_close},     {"flush", f_flush},   {"lines", f_lines},
    {"read", f_read},        {"seek", f_seek},     {"setvbuf", f_setvbuf},
    {"write", f_write},      {"__gc", io_gc},      {"__tostring", io_tostring},
    {nullptr, nullptr},
};

void create_meta(lua_State* L) {
  // The handles' metatable is its own __index and carries the methods.
  luaL_newmetatable(L, LUA_FILEHANDLE);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, flib);
}

void create_stdfile(lua_State* L, FILE* f, int k, const char* fname) {
  new_file(L)->stream = f;
  // The refusing close environment comes first: a memory error in the
  // stores below must not leave a handle that closes the process's stream.
  lua_pushvalue(L, -2);
  lua_setfenv(L, -2);
  if (k > 0) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_ENVIRONINDEX, k);
  }
  lua_setfield(L, -3, fname);
}

void new_fenv(lua_State* L, lua_CFunction cls) {
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, cls);
  lua_setfield(L, -2, "__close");
}

}  // namespace

int luaopen_io(lua_State* L) {
  create_meta(L);
  // The functions' environment holds the default files (keys 1 and 2) and
  // the close function of ordinary files, which new handles inherit.
  new_fenv(L, io_fclose);
  lua_replace(L, LUA_ENVIRONINDEX);
  luaL_register(L, LUA_IOLIBNAME, iolib);
  new_fenv(L, io_noclose);
  create_stdfile(L, stdin, IO_INPUT, "stdin");
  create_stdfile(L, stdout, IO_OUTPUT, "stdout");
  create_stdfile(L, stderr, 0, "stderr");
  lua_pop(L, 1);
  // popen gets an environment of its own, so its handles close as pipes.
  lua_getfield(L, -1, "popen");
  new_fenv(L, io_pclose);
  lua_setfenv(L, -2);
  lua_pop(L, 1);
  return 1;
}

// The stream of the open file handle at idx, or null when the value there
// is not a handle made by this library or the handle is closed.  Other
// parts of the runtime that take a script's file handle use this rather
// than trusting the bytes of an arbitrary userdata.
FILE* io_handle_stream(lua_State* L, int idx) {
  FileHandle* h = to_handle(L, idx);
  return h != nullptr ? h->stream : nullptr;
}
