// Output objects of the text dumper.
//
// The dumper (LuaState::DumpObject and LuaState::DumpGlobals) writes script
// values as script text, and every piece of that text goes through one
// virtual Print call on an output object.  Three output objects come with
// the library:
//
//   LuaStateOutFile  writes to a C stream, either one it opened itself
//                    (Open, owned and closed by the object) or one the
//                    caller lends it (Assign, left open);
//   StringOutFile    collects the text in memory;
//   DebugOutFile     sends the text to the library's debug output channel
//                    (standard error unless the host installs a sink).
//
// A host that wants the text elsewhere derives from LuaStateOutFile and
// overrides Print.  Output objects are not copyable.
#ifndef BRINDLE_LUASTATEOUTFILE_H
#define BRINDLE_LUASTATEOUTFILE_H

#include <stddef.h>
#include <stdio.h>

#include "LuaConfig.h"

#if defined(__GNUC__)
#define BRINDLE_OUTFILE_PRINTF(fmt, args) \
  __attribute__((format(printf, fmt, args)))
#else
#define BRINDLE_OUTFILE_PRINTF(fmt, args)
#endif

namespace Brindle {

// Flags of the dumper (the `flags` argument of DumpObject and DumpGlobals).
//
// DUMP_SORTKEYS   the entries of a table outside its array part come in key
//                 order: numbers ascending, 8-bit strings in the language's
//                 order, false before true, wide strings, then any other
//                 keys in iteration order; without it everything comes in
//                 iteration order.
// DUMP_COMMENTS   functions, userdata and threads are written as comment
//                 lines instead of being left out.
// DUMP_TABLEADDR  every opening brace is followed by a comment holding the
//                 table's address.
// DUMP_VALUEONLY  (any bit of the mask) the outermost value is written
//                 without indentation and key: the caller has written them.
//                 Nested values never see these bits.
enum : unsigned int {
  DUMP_SORTKEYS = 1u,
  DUMP_COMMENTS = 2u,
  DUMP_TABLEADDR = 4u,
  DUMP_VALUEONLY = 0xF0000000u,
};

// The maximum indent level that means "no limit": every table is written
// over several lines.
constexpr unsigned int DUMP_NOLIMIT = 0xFFFFFFFFu;

// An output object over a C stream.
class BRINDLE_API LuaStateOutFile {
 public:
  // No stream; Print writes nothing until Open or Assign gives one.
  LuaStateOutFile();
  // Opens fileName as Open does; check IsOpen to see whether it worked.
  explicit LuaStateOutFile(const char* fileName);
  // Closes the stream when this object opened it.
  virtual ~LuaStateOutFile();

  LuaStateOutFile(const LuaStateOutFile&) = delete;
  LuaStateOutFile& operator=(const LuaStateOutFile&) = delete;

  // Closes the current stream (through the virtual Close), then opens
  // fileName: a name beginning with '+' opens the rest of the name for
  // appending, any other name is created or truncated.  The object owns the
  // new stream.  Returns whether a stream was obtained.
  virtual bool Open(const char* fileName);
  // Closes the stream when it is owned, and forgets it in any case.
  virtual void Close();
  // Formats the arguments as printf does and writes the whole result, of
  // any length, to the stream.  Nothing happens without a stream.
  virtual void Print(const char* format, ...) BRINDLE_OUTFILE_PRINTF(2, 3);

  // Uses a stream that the caller owns and keeps open for as long as this
  // object writes to it; a stream opened by this object before is closed
  // first.  Returns true.
  bool Assign(FILE* stream);
  // Writes n tab characters through Print (one call for up to 499 tabs).
  void Indent(unsigned int n);

  // The current stream, null when there is none.
  FILE* GetStream() const { return stream; }
  bool IsOpen() const { return stream != nullptr; }

 protected:
  FILE* stream;
  bool owned;
};

// Collects the text in memory.
class BRINDLE_API StringOutFile : public LuaStateOutFile {
 public:
  // The text lives on the C runtime's heap.
  StringOutFile();
  // The text is allocated through the allocator of L's universe, counts
  // towards its memory use, and an allocation failure raises the universe's
  // memory error.  The object must be destroyed before the universe closes.
  explicit StringOutFile(lua_State* L);
  ~StringOutFile() override;

  // Appends the formatted text; an empty result changes nothing.
  void Print(const char* format, ...) override BRINDLE_OUTFILE_PRINTF(2, 3);

  // The collected text, zero-terminated; null while nothing was printed.
  // The text may hold zero bytes of its own: GetLength tells its length.
  const char* GetBuffer() const { return buffer; }
  size_t GetLength() const { return length; }
  // Forgets the collected text and frees its storage.
  void Clear();

 protected:
  // Appends len bytes and keeps the text zero-terminated.
  void Append(const char* text, size_t len);

  char* buffer;           // null until something is printed
  size_t growth;          // smallest step by which the storage grows
  size_t length;          // bytes of text, without the terminator
  size_t capacity;        // bytes of storage
  lua_State* allocState;  // universe that allocates, or null for the heap
};

// Writes to the library's debug output channel.  Open and Close do nothing
// (Open reports success).
class BRINDLE_API DebugOutFile : public LuaStateOutFile {
 public:
  DebugOutFile() = default;

  bool Open(const char* fileName) override;
  void Close() override;
  void Print(const char* format, ...) override BRINDLE_OUTFILE_PRINTF(2, 3);

  // Sends everything written to the debug output channel of the library to
  // sink instead of standard error; null restores standard error.  The
  // channel is process-wide and unsynchronised: set it before the library
  // writes to it from another thread.
  static void SetOutput(void (*sink)(const char* text));
};

}  // namespace Brindle

#endif
