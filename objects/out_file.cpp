// The output objects of the text dumper: a C stream, an in-memory text and
// the debug output channel.
//
// Print formats into a small buffer on the C stack, which holds every piece
// the dumper itself writes, so no allocation happens per line; a longer
// result is formatted a second time into storage of its exact size, so
// nothing is ever cut off.
#include "brindle/LuaStateOutFile.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "core/memory.h"
#include "platform/platform.h"

namespace Brindle {

namespace {

// Size of the formatting buffer on the C stack.
constexpr size_t kPrintBuffer = 800;
// Tabs written by one Print call of Indent.
constexpr unsigned int kIndentChunk = 499;

// The result of formatting one Print call: in the local buffer when it
// fits, else in heap storage of the exact size.
class FormattedText {
 public:
  FormattedText(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(local_, sizeof local_, format, args);
    if (n < 0) {
      length_ = 0;
    } else if ((size_t)n < sizeof local_) {
      length_ = (size_t)n;
    } else {
      heap_.resize((size_t)n + 1);
      vsnprintf(heap_.data(), heap_.size(), format, again);
      length_ = (size_t)n;
    }
    va_end(again);
  }
  const char* data() const { return heap_.empty() ? local_ : heap_.data(); }
  size_t size() const { return length_; }

 private:
  char local_[kPrintBuffer];
  std::vector<char> heap_;
  size_t length_;
};

}  // namespace

// ---------------------------------------------------------------------------
// LuaStateOutFile

LuaStateOutFile::LuaStateOutFile() : stream(nullptr), owned(false) {}

LuaStateOutFile::LuaStateOutFile(const char* fileName)
    : stream(nullptr), owned(false) {
  // The virtual Open of a derived class must not run before that class is
  // built, so the base behaviour is spelled out here.
  const char* mode = "wb";
  if (fileName != nullptr && fileName[0] == '+') {
    mode = "a+b";
    fileName++;
  }
  if (fileName != nullptr) {
    stream = fopen(fileName, mode);
    owned = stream != nullptr;
  }
}

LuaStateOutFile::~LuaStateOutFile() {
  if (owned && stream != nullptr) fclose(stream);
}

bool LuaStateOutFile::Open(const char* fileName) {
  Close();
  if (fileName == nullptr) return false;
  const char* mode = "wb";
  if (fileName[0] == '+') {
    mode = "a+b";
    fileName++;
  }
  stream = fopen(fileName, mode);
  owned = stream != nullptr;
  return stream != nullptr;
}

void LuaStateOutFile::Close() {
  if (owned && stream != nullptr) fclose(stream);
  stream = nullptr;
  owned = false;
}

void LuaStateOutFile::Print(const char* format, ...) {
  if (stream == nullptr) return;
  va_list args;
  va_start(args, format);
  FormattedText text(format, args);
  va_end(args);
  if (text.size() > 0) fwrite(text.data(), 1, text.size(), stream);
}

bool LuaStateOutFile::Assign(FILE* s) {
  if (owned && stream != nullptr) fclose(stream);
  stream = s;
  owned = false;
  return true;
}

void LuaStateOutFile::Indent(unsigned int n) {
  char tabs[kIndentChunk + 1];
  while (n > 0) {
    unsigned int chunk = n < kIndentChunk ? n : kIndentChunk;
    memset(tabs, '\t', chunk);
    tabs[chunk] = '\0';
    Print("%s", tabs);
    n -= chunk;
  }
}

// ---------------------------------------------------------------------------
// StringOutFile

StringOutFile::StringOutFile()
    : buffer(nullptr),
      growth(10000),
      length(0),
      capacity(0),
      allocState(nullptr) {}

StringOutFile::StringOutFile(lua_State* L)
    : buffer(nullptr), growth(10000), length(0), capacity(0), allocState(L) {}

StringOutFile::~StringOutFile() { Clear(); }

void StringOutFile::Clear() {
  if (buffer != nullptr) {
    if (allocState != nullptr)
      mem_free(allocState, buffer, capacity);
    else
      free(buffer);
  }
  buffer = nullptr;
  length = 0;
  capacity = 0;
}

void StringOutFile::Append(const char* text, size_t len) {
  if (len == 0) return;
  size_t needed = length + len + 1;
  if (needed < length) throw std::bad_alloc();  // size overflow
  if (capacity < needed) {
    // Grow in whole steps of `growth`, but by at least half of what is
    // there already, so that long texts are not copied over and over.
    size_t step = growth > capacity / 2 ? growth : capacity / 2;
    size_t newCapacity = capacity + step;
    if (newCapacity < needed) newCapacity = needed + growth;
    char* grown;
    if (allocState != nullptr) {
      // Raises the memory error of the universe on failure, leaving the
      // old storage in place for the destructor.
      grown = static_cast<char*>(
          mem_realloc(allocState, buffer, capacity, newCapacity));
    } else {
      grown = static_cast<char*>(realloc(buffer, newCapacity));
      if (grown == nullptr) throw std::bad_alloc();
    }
    buffer = grown;
    capacity = newCapacity;
  }
  memcpy(buffer + length, text, len);
  length += len;
  buffer[length] = '\0';
}

void StringOutFile::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormattedText text(format, args);
  va_end(args);
  Append(text.data(), text.size());
}

// ---------------------------------------------------------------------------
// DebugOutFile

bool DebugOutFile::Open(const char*) { return true; }

void DebugOutFile::Close() {}

void DebugOutFile::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormattedText text(format, args);
  va_end(args);
  if (text.size() > 0) plat_debug_output(text.data());
}

void DebugOutFile::SetOutput(void (*sink)(const char* text)) {
  plat_set_debug_output(sink);
}

}  // namespace Brindle
