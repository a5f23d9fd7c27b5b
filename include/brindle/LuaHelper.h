// Lookups with defaults and table merging.
//
// Each lookup reads the entry raw (no metamethods) from the table held by
// the first argument, with an integer key or a name key; a name that no
// string of the universe has gives the default without allocating.  The
// `require` argument is accepted for compatibility and not consulted.  None
// of the lookups raises.
#ifndef BRINDLE_LUAHELPER_H
#define BRINDLE_LUAHELPER_H

#include "LuaObject.h"

namespace Brindle {
namespace LuaHelper {

// The boolean when the entry is a boolean, else the default.
BRINDLE_API bool GetBoolean(const LuaObject& obj, int key, bool require = true,
                            bool defaultValue = false);
BRINDLE_API bool GetBoolean(const LuaObject& obj, const char* key,
                            bool require = true, bool defaultValue = false);
// The number truncated toward zero when the entry is a number (strings are
// not converted), else the default.
BRINDLE_API int GetInteger(const LuaObject& obj, int key, bool require = true,
                           int defaultValue = -1);
BRINDLE_API int GetInteger(const LuaObject& obj, const char* key,
                           bool require = true, int defaultValue = -1);
// The number in single precision when the entry is a number, else the
// default.
BRINDLE_API float GetFloat(const LuaObject& obj, int key, bool require = true,
                           float defaultValue = -1.0f);
BRINDLE_API float GetFloat(const LuaObject& obj, const char* key,
                           bool require = true, float defaultValue = -1.0f);
// The pointer when the entry is a light userdata, else the default.
BRINDLE_API void* GetLightUserData(const LuaObject& obj, int key,
                                   bool require = true,
                                   void* defaultValue = nullptr);
BRINDLE_API void* GetLightUserData(const LuaObject& obj, const char* key,
                                   bool require = true,
                                   void* defaultValue = nullptr);
// The characters when the entry is an 8-bit string (not a number, not a
// wide string), else the default.  The text stays valid while the string
// is reachable from the table.
BRINDLE_API const char* GetString(const LuaObject& obj, int key,
                                  bool require = true,
                                  const char* defaultValue = "");
BRINDLE_API const char* GetString(const LuaObject& obj, const char* key,
                                  bool require = true,
                                  const char* defaultValue = "");
// A handle on the entry, whatever its kind (nil when absent).
BRINDLE_API LuaObject GetTable(const LuaObject& obj, int key,
                               bool require = true);
BRINDLE_API LuaObject GetTable(const LuaObject& obj, const char* key,
                               bool require = true);

// Copies the entries of the table src into the table dest.  Nested tables
// are merged recursively.  With replace false, entries dest already has
// win; with replace true every entry of src overwrites, a nested table of
// src replacing dest's entry by a new table that receives src's entries.
// Stores use metamethods and can raise.  src and dest may be on different
// threads or in different universes: then only keys and values that are
// booleans, numbers, strings or wide strings (and tables of them) are
// copied, re-created in dest's universe.  A table that src reaches twice
// (including cycles) is merged once, and the second place refers to the
// same destination table; depth is not limited by the native stack.
BRINDLE_API void MergeObjects(LuaObject& dest, const LuaObject& src,
                              bool replace);

}  // namespace LuaHelper
}  // namespace Brindle

#endif
