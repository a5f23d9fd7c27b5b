// Linux implementation of the platform layer.
#include "platform/platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// Wraps the dynamic loader, the lookup of the runtime's path, the clock, diagnostic output and
// page release. Loading and symbol lookup clear the pending message before they act, so after a
// null result plat_dlerror reports that failure; reading consumes it, and a second read gives the
// fallback text. The one piece of shared state is the output sink, which plat_set_debug_output
// replaces and plat_debug_output reads.
void* plat_dlopen(const char* path) {
  dlerror();  // clear a stale message
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* plat_dlsym(void* lib, const char* name) {
  dlerror();
  return dlsym(lib, name);
}

void plat_dlclose(void* lib) { dlclose(lib); }

std::string plat_dlerror() {
  const char* msg = dlerror();
  return msg ? msg : "unknown dynamic-library error";
}

bool plat_runtime_dir(std::string* dir) {
  std::string path;
  Dl_info info;
  // Any function of the runtime tells which object holds it.
  if (dladdr(reinterpret_cast<void*>(&plat_runtime_dir), &info) != 0 &&
      info.dli_fname != nullptr && strstr(info.dli_fname, ".so") != nullptr) {
    char resolved[PATH_MAX];
    path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  } else {
    // Linked into the executable: use the executable's own path.
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    // readlink adds no terminator, which is why one byte of buf was held back for it.
    buf[n] = 0;
    path = buf;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  *dir = path.substr(0, slash);
  return true;
}

double plat_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

namespace {
PlatOutputSink output_sink = nullptr;
}

void plat_debug_output(const char* text) {
  // Null stands for standard error, so setting a null sink restores the default.
  if (output_sink != nullptr) {
    output_sink(text);
  } else {
    fputs(text, stderr);
    fflush(stderr);
  }
}

void plat_set_debug_output(PlatOutputSink sink) { output_sink = sink; }

void plat_discard_pages(void* base, size_t size) {
  madvise(base, size, MADV_DONTNEED);
}
