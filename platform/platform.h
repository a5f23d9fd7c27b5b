// The small platform layer: dynamic libraries, the runtime's own directory,
// a monotonic high-resolution clock and the diagnostic output channel.
#ifndef BRINDLE_PLATFORM_PLATFORM_H
#define BRINDLE_PLATFORM_PLATFORM_H

#include <stddef.h>

#include <string>

// Loads a shared library; null on failure (see plat_dlerror).
void* plat_dlopen(const char* path);
// Looks a symbol up; null when absent.
void* plat_dlsym(void* lib, const char* name);
void plat_dlclose(void* lib);
// The message of the last failure of the functions above.
std::string plat_dlerror();

// Directory of the shared library holding the runtime, or of the
// executable when the runtime is linked statically; false when it cannot
// be found.  No trailing separator.
bool plat_runtime_dir(std::string* dir);

// Milliseconds from a monotonic clock.
double plat_monotonic_ms();

// Writes a diagnostic text to the host-settable sink (standard error by
// default).
void plat_debug_output(const char* text);
typedef void (*PlatOutputSink)(const char* text);
void plat_set_debug_output(PlatOutputSink sink);

// Lets the system reclaim the memory of a page-aligned range that stays
// allocated (it reads as zero afterwards); for the allocator's pools.
void plat_discard_pages(void* base, size_t size);

#endif
