// brindle-dap: a debug adapter for editors that speak the Debug Adapter
// Protocol (VS Code, nvim-dap, Emacs dap-mode, JetBrains IDEs).
//
//   brindle-dap [--log FILE]
//
// It reads requests on standard input and writes responses and events on
// standard output.  A "launch" runs a script under `brindle --debug-wait`;
// an "attach" reaches a host that runs the debugging server.  --log (or
// the BRINDLE_DAP_LOG variable) copies every message to FILE.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/dap/dap_adapter.h"

int main(int argc, char** argv) {
  const char* log_path = getenv("BRINDLE_DAP_LOG");
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log_path = argv[++i];
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      printf(
          "usage: brindle-dap [--log FILE]\n"
          "A debug adapter for Brindle scripts: editors start it and talk the\n"
          "Debug Adapter Protocol over its standard input and output.\n");
      return 0;
    } else {
      fprintf(stderr, "usage: brindle-dap [--log FILE]\n");
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  FILE* log = nullptr;
  if (log_path != nullptr && log_path[0] != '\0') {
    log = fopen(log_path, "a");
    if (log == nullptr)
      fprintf(stderr, "brindle-dap: cannot write the log '%s'\n", log_path);
  }
  // The interpreter is looked for beside the adapter first.
  std::string self_dir = ".";
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string path = exe;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) self_dir = path.substr(0, slash);
  }
  DapAdapter adapter(0, 1, self_dir, log);
  int rc = adapter.Run();
  if (log != nullptr) fclose(log);
  return rc;
}
