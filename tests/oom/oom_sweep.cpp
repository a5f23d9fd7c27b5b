// oom_sweep: runs script tests with the allocator failing at the N-th
// request, for every N up to the run's total or for an even sample of them.
//
//   oom_sweep [options] script.lua...
//     --samples K       at most K failure points per script (0: every one)
//     --at N            only the failure point N (to reproduce a report)
//     --once            fail only the N-th request; by default the N-th and
//                       every later one fail
//     --interpreter P   the interpreter program, given to scripts as arg[-1]
//                       (scripts that start the interpreter use it)
//     --timeout S       seconds a single run may take (default 120)
//     -j J              runs at the same time (default 1)
//     -v                one line per run
//
// A script is run the way the interpreter runs it: the standard libraries,
// the `arg` table, the file, and a traceback handler.  A request is an
// allocator call that asks for more memory (a new block, or a block that
// grows); shrinking and freeing never fail.  The script runs once without
// failures to count its requests, then once per failure point, each run in
// a child process of its own so that a crash or a hang is caught and
// reported with the script and the failure point.  A run passes when it
// ends with a clean status (success, because the script caught the memory
// error itself, or an error whose value is a string, "not enough memory"
// for a memory error), the injected failure was seen by the runtime,
// lua_close returned every block (each freed or resized with the size it
// was given) and left the standard files of the process open.  Under the
// sanitizers a report ends the child with an error, which fails the run too.
//
// Every run gets an empty TMPDIR of its own, removed afterwards, so that
// the temporary files of scripts cut short do not pile up (under /tmp, or
// the directory OOM_SWEEP_TMP names).  What a run
// prints goes to a log in that directory; it is shown when the run fails.
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// ---------------------------------------------------------------------------
// The failing allocator

struct Counter {
  long requests = 0;    // calls that asked for more memory
  long fail_at = 0;     // 0: never fail
  bool once = false;    // fail only request fail_at
  long failures = 0;    // requests refused
  long blocks = 0;      // live blocks
  long long bytes = 0;  // live bytes
  bool bad_size = false;
  std::unordered_map<void*, size_t>* sizes = nullptr;
};

Counter counter;

bool refuse(Counter* c) {
  c->requests++;
  if (c->fail_at == 0 || c->requests < c->fail_at) return false;
  if (c->once && c->requests != c->fail_at) return false;
  c->failures++;
  return true;
}

// The runtime passes the size of every block it frees or resizes; a wrong
// size would corrupt its accounting, so it is checked against the record.
void check_size(Counter* c, void* ptr, size_t osize) {
  auto it = c->sizes->find(ptr);
  if (it == c->sizes->end() || it->second != osize) {
    if (!c->bad_size)
      fprintf(stderr, "oom_sweep: block %p given with size %zu (has %zu)\n",
              ptr, osize, it == c->sizes->end() ? (size_t)0 : it->second);
    c->bad_size = true;
  }
}

void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize,
                     const char*, unsigned) {
  Counter* c = static_cast<Counter*>(ud);
  if (ptr == nullptr) {
    if (nsize == 0) return nullptr;
    if (refuse(c)) return nullptr;
    void* p = malloc(nsize);
    if (p == nullptr) return nullptr;
    c->blocks++;
    c->bytes += (long long)nsize;
    (*c->sizes)[p] = nsize;
    return p;
  }
  check_size(c, ptr, osize);
  if (nsize == 0) {
    free(ptr);
    c->blocks--;
    c->bytes -= (long long)osize;
    c->sizes->erase(ptr);
    return nullptr;
  }
  if (nsize > osize && refuse(c)) return nullptr;
  void* p = realloc(ptr, nsize);
  if (p == nullptr) {
    // A shrink must not fail; keeping the old block honours that.
    return nsize <= osize ? ptr : nullptr;
  }
  c->bytes += (long long)nsize - (long long)osize;
  c->sizes->erase(ptr);
  (*c->sizes)[p] = nsize;
  return p;
}

// ---------------------------------------------------------------------------
// Running one script in the current process

struct Script {
  const char* file;
  const char* interpreter;  // arg[-1], or null
};

// The outcome of one run, written by the child to its parent.
struct Outcome {
  int created;  // the state could be created
  int status;
  int string_value;    // the error value is a string
  int memory_message;  // ... and it is "not enough memory"
  long requests;
  long failures;
  long blocks;
  long long bytes;
  int bad_size;
  int closed_std;     // lua_close closed a standard file of the process
  char message[200];  // the start of the error message
};

void record_error(lua_State* L, int status, Outcome* o) {
  const char* msg = lua_tostring(L, -1);
  o->status = status;
  o->string_value = msg != nullptr;
  o->memory_message = msg != nullptr && strcmp(msg, "not enough memory") == 0;
  snprintf(o->message, sizeof o->message, "%s", msg ? msg : "");
  fprintf(stderr, "oom_sweep: status %d: %s\n", status,
          msg ? msg : "(not a string)");
}

struct Job {
  const Script* script;
  Outcome* outcome;
};

int traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;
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
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

int run_protected(lua_State* L) {
  Job* job = static_cast<Job*>(lua_touserdata(L, 1));
  const Script* s = job->script;
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, 0);
  lua_createtable(L, 0, 2);
  if (s->interpreter != nullptr) {
    lua_pushstring(L, s->interpreter);
    lua_rawseti(L, -2, -1);
  }
  lua_pushstring(L, s->file);
  lua_rawseti(L, -2, 0);
  lua_setglobal(L, "arg");
  lua_pushcfunction(L, traceback);
  int status = luaL_loadfile(L, s->file);
  if (status == 0) status = lua_pcall(L, 0, 0, -2);
  if (status != 0) record_error(L, status, job->outcome);
  return 0;
}

// An error outside every protected call; aborting leaves a core and, under
// the sanitizers, a stack trace.
int panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  fprintf(stderr, "oom_sweep: panic: %s\n", msg ? msg : "(not a string)");
  fflush(stderr);
  abort();
}

Outcome run_script(const Script& s, long fail_at, bool once) {
  std::unordered_map<void*, size_t> sizes;
  counter = Counter();
  counter.fail_at = fail_at;
  counter.once = once;
  counter.sizes = &sizes;
  Outcome o = {};
  lua_State* L = lua_newstate(counting_alloc, &counter);
  if (L != nullptr) {
    o.created = 1;
    lua_atpanic(L, panic);
    Job job{&s, &o};
    int status = lua_cpcall(L, run_protected, &job);
    if (status != 0) record_error(L, status, &o);
    lua_close(L);
    o.closed_std = fcntl(0, F_GETFD) == -1 || fcntl(1, F_GETFD) == -1 ||
                   fcntl(2, F_GETFD) == -1;
  }
  o.requests = counter.requests;
  o.failures = counter.failures;
  o.blocks = counter.blocks;
  o.bytes = counter.bytes;
  o.bad_size = counter.bad_size;
  return o;
}

// ---------------------------------------------------------------------------
// Child processes

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void remove_tree(const std::string& dir) {
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

struct Run {
  pid_t pid = -1;
  long fail_at = 0;
  int pipe_fd = -1;
  std::string tmpdir;
};

struct Options {
  long samples = 64;
  long at = 0;
  bool once = false;
  const char* interpreter = nullptr;
  int timeout = 120;
  int jobs = 1;
  bool verbose = false;
};

Options opts;

Run start_run(const Script& s, long fail_at) {
  Run r;
  r.fail_at = fail_at;
  char tmpl[] = "/tmp/oom_sweep.XXXXXX";
  const char* base = getenv("OOM_SWEEP_TMP");
  std::string pattern = base && *base ? std::string(base) + "/oom_sweep.XXXXXX"
                                      : std::string(tmpl);
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("oom_sweep: mkdtemp");
    exit(2);
  }
  r.tmpdir = buf.data();
  int fds[2];
  if (pipe(fds) != 0) {
    perror("oom_sweep: pipe");
    exit(2);
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("oom_sweep: fork");
    exit(2);
  }
  if (pid == 0) {
    close(fds[0]);
    std::string log = r.tmpdir + "/log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      close(null_fd);
    }
    setenv("TMPDIR", r.tmpdir.c_str(), 1);
    alarm((unsigned)opts.timeout);
    Outcome o = run_script(s, fail_at, opts.once);
    fflush(nullptr);
    ssize_t n = write(fds[1], &o, sizeof o);
    close(fds[1]);
    exit(n == (ssize_t)sizeof o ? 0 : 2);
  }
  close(fds[1]);
  r.pid = pid;
  r.pipe_fd = fds[0];
  return r;
}

void show_log(const std::string& dir) {
  std::string log = dir + "/log";
  FILE* f = fopen(log.c_str(), "r");
  if (f == nullptr) return;
  std::vector<std::string> lines;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) lines.push_back(line);
  fclose(f);
  size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
  for (size_t i = from; i < lines.size(); i++)
    fprintf(stderr, "  | %s", lines[i].c_str());
}

// Waits for a run; returns an empty string when it passed, or what went
// wrong.  The outcome is stored in *out when the child delivered one.
std::string finish_run(Run* r, Outcome* out, bool counting) {
  Outcome o = {};
  ssize_t got = 0;
  for (;;) {
    ssize_t n = read(r->pipe_fd, reinterpret_cast<char*>(&o) + got,
                     sizeof o - (size_t)got);
    if (n > 0) {
      got += n;
      if ((size_t)got == sizeof o) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(r->pipe_fd);
  int wstatus = 0;
  while (waitpid(r->pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  char why[256] = "";
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    snprintf(why, sizeof why, "%s (signal %d)",
             sig == SIGALRM ? "did not finish in time" : strsignal(sig), sig);
  } else if (WEXITSTATUS(wstatus) != 0) {
    snprintf(why, sizeof why, "the run exited with status %d",
             WEXITSTATUS(wstatus));
  } else if ((size_t)got != sizeof o) {
    snprintf(why, sizeof why, "the run ended without reporting its outcome");
  } else if (o.closed_std) {
    snprintf(why, sizeof why, "a standard file was closed with the state");
  } else if (o.bad_size) {
    snprintf(why, sizeof why, "a block was freed or resized with a wrong size");
  } else if (o.created && (o.blocks != 0 || o.bytes != 0)) {
    snprintf(why, sizeof why, "%ld blocks (%lld bytes) not returned at close",
             o.blocks, o.bytes);
  } else if (counting && o.status != 0) {
    snprintf(why, sizeof why, "the script fails without memory failures");
  } else if (o.status != 0 && !o.string_value) {
    snprintf(why, sizeof why,
             "status %d with an error value that is not a "
             "string",
             o.status);
  } else if (o.status == LUA_ERRMEM && !o.memory_message) {
    snprintf(why, sizeof why, "a memory error without its message");
  } else if (o.status != 0 && o.status != LUA_ERRRUN &&
             o.status != LUA_ERRMEM && o.status != LUA_ERRERR &&
             o.status != LUA_ERRSYNTAX) {
    snprintf(why, sizeof why, "unexpected status %d", o.status);
  } else if (!counting && r->fail_at <= o.requests && o.failures == 0) {
    snprintf(why, sizeof why, "the injected failure did not happen");
  }
  *out = o;
  return why;
}

// ---------------------------------------------------------------------------
// Sweeping

std::vector<long> failure_points(long total) {
  std::vector<long> points;
  if (opts.at > 0) {
    points.push_back(opts.at);
    return points;
  }
  if (opts.samples <= 0 || total <= opts.samples) {
    for (long n = 1; n <= total; n++) points.push_back(n);
    return points;
  }
  // Evenly spread, always with the first and the last request.
  for (long i = 0; i < opts.samples; i++) {
    long n = 1 + (long)((double)i * (double)(total - 1) /
                        (double)(opts.samples - 1));
    if (points.empty() || points.back() != n) points.push_back(n);
  }
  return points;
}

struct Tally {
  long runs = 0;
  long failed = 0;
  long no_state = 0;   // the state could not be created
  long completed = 0;  // the script caught the error and finished
  long memory = 0;     // ended with the memory error
  long other = 0;      // ended with another error
};

void report_failure(const Script& s, const Run& r, const std::string& why) {
  fprintf(stderr, "FAIL %s at request %ld%s: %s\n", s.file, r.fail_at,
          opts.once ? " (once)" : "", why.c_str());
  show_log(r.tmpdir);
  fprintf(stderr, "  reproduce: oom_sweep --at %ld%s %s\n", r.fail_at,
          opts.once ? " --once" : "", s.file);
}

bool sweep(const Script& s, Tally* tally) {
  Run count = start_run(s, 0);
  Outcome o;
  std::string why = finish_run(&count, &o, true);
  if (!why.empty()) {
    report_failure(s, count, why);
    remove_tree(count.tmpdir);
    tally->failed++;
    return false;
  }
  remove_tree(count.tmpdir);
  std::vector<long> points = failure_points(o.requests);
  printf("%s: %ld requests, %zu failure points\n", s.file, o.requests,
         points.size());
  fflush(stdout);

  std::vector<Run> running;
  size_t next = 0;
  bool ok = true;
  while (next < points.size() || !running.empty()) {
    while (next < points.size() && (int)running.size() < opts.jobs)
      running.push_back(start_run(s, points[next++]));
    Run r = running.front();
    running.erase(running.begin());
    std::string bad = finish_run(&r, &o, false);
    tally->runs++;
    if (!bad.empty()) {
      report_failure(s, r, bad);
      tally->failed++;
      ok = false;
    } else if (!o.created) {
      tally->no_state++;
    } else if (o.status == 0) {
      tally->completed++;
    } else if (o.status == LUA_ERRMEM) {
      tally->memory++;
    } else {
      tally->other++;
    }
    if (opts.verbose)
      printf("  %ld: status %d, %ld requests, %ld refused%s: %.*s\n", r.fail_at,
             o.status, o.requests, o.failures, bad.empty() ? "" : " FAIL",
             (int)strcspn(o.message, "\n"), o.message);
    remove_tree(r.tmpdir);
  }
  return ok;
}

void usage() {
  fprintf(stderr,
          "usage: oom_sweep [--samples K] [--at N] [--once] "
          "[--interpreter PROGRAM] [--timeout S] [-j J] [-v] script...\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--samples") {
      opts.samples = atol(value());
    } else if (a == "--at") {
      opts.at = atol(value());
    } else if (a == "--once") {
      opts.once = true;
    } else if (a == "--interpreter") {
      opts.interpreter = value();
    } else if (a == "--timeout") {
      opts.timeout = atoi(value());
    } else if (a == "-j") {
      opts.jobs = atoi(value());
    } else if (a == "-v") {
      opts.verbose = true;
    } else if (a.size() > 1 && a[0] == '-') {
      usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) usage();
  if (opts.jobs < 1) opts.jobs = 1;
  if (opts.timeout < 1) opts.timeout = 1;

  Tally tally;
  bool ok = true;
  for (const char* f : files) {
    Script s{f, opts.interpreter};
    if (!sweep(s, &tally)) ok = false;
  }
  printf(
      "oom_sweep: %ld runs: %ld without a state, %ld finished, %ld ended "
      "with the memory error, %ld with another error, %ld failed\n",
      tally.runs, tally.no_state, tally.completed, tally.memory, tally.other,
      tally.failed);
  return ok ? 0 : 1;
}
