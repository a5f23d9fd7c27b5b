// string.pack and string.unpack: binary records in 8-bit strings.
//
// A format is a list of items: an optional 'w' prefix (wide strings for the
// string letters), a letter, and an optional count.  Records start out
// little-endian; '<', '=' and '>' switch the order for the items after them.
#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "libs/strlib.h"

namespace {

// Converts between Lua values and packed byte strings under the control of a format. Both
// directions parse the format with next_item and keep the current byte order in a local flag that
// set_order updates. str_pack takes one argument per value and collects bytes in a luaL_Buffer,
// whose finished pieces lie on the Lua stack, so its arguments are reached by absolute index.
// str_unpack walks a position through the data, checks the bytes left before each read, and
// returns the next position ahead of the values.
struct Item {
  // Has an effect for the string letters alone; "wb" acts like "b".
  bool wide;
  char letter;
  int count;  // 1 when absent or 0
};

// Reads the next item at *fmt; false at the end of the format.
bool next_item(const char** fmt, const char* end, Item* item) {
  const char* p = *fmt;
  if (p >= end) return false;
  item->wide = false;
  if (*p == 'w') {
    item->wide = true;
    if (++p >= end) return false;  // a trailing 'w' ends the format
  }
  item->letter = *p++;
  long long n = 0;
  while (p < end && isdigit((unsigned char)*p)) {
    // Stops growing once n reaches INT_MAX, so a long run of digits cannot overflow the long long;
    // the remaining digits are still consumed, and the value is clamped below.
    if (n < INT_MAX) n = n * 10 + (*p - '0');
    p++;
  }
  if (n > INT_MAX) n = INT_MAX;
  item->count = (n == 0) ? 1 : (int)n;
  *fmt = p;
  return true;
}

// Byte-order letters switch the order of the items after them.
bool set_order(char letter, bool* big) {
  // '=' is the same as '<' here, whatever the byte order of the host.
  if (letter == '<' || letter == '=') {
    *big = false;
    return true;
  }
  if (letter == '>') {
    *big = true;
    return true;
  }
  return false;
}

// Spaces and commas do nothing, however often they repeat.
bool is_blank(char letter) { return letter == ' ' || letter == ','; }

[[noreturn]] void bad_code(lua_State* L, int arg, char letter) {
  char msg[16];
  snprintf(msg, sizeof msg, "bad code `%c'", letter);
  luaL_argerror(L, arg, msg);
  // luaL_argerror does not return; the abort lets the compiler accept [[noreturn]].
  abort();  // not reached
}

// Appends size bytes of the little-endian value v in the current order.
void add_uint(luaL_Buffer* b, uint64_t v, int size, bool big) {
  char bytes[8];
  // Low byte first, then the second loop picks the direction: 0x0102 in two bytes becomes 02 01,
  // or 01 02 when big. Higher bytes of v are dropped, and size must not exceed 8.
  for (int i = 0; i < size; i++) bytes[i] = (char)((v >> (8 * i)) & 0xff);
  for (int i = 0; i < size; i++) luaL_addchar(b, bytes[big ? size - 1 - i : i]);
}

uint64_t get_uint(const unsigned char* p, int size, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < size; i++)
    v |= (uint64_t)p[big ? size - 1 - i : i] << (8 * i);
  return v;
}

// A string argument of an item, 8-bit or wide, as bytes in record order.
void add_string(lua_State* L, luaL_Buffer* b, int arg, const Item& it, bool big,
                int prefix, bool terminate) {
  if (it.wide) {
    size_t len;
    const unsigned short* w = luaL_checklwstring(L, arg, &len);
    // The prefix counts units, not bytes: a wide string of 3 units under 'p' writes 3 and then 6
    // bytes.
    if (prefix) add_uint(b, (uint64_t)len, prefix, big);
    for (size_t i = 0; i < len; i++) add_uint(b, w[i], 2, big);
    if (terminate) add_uint(b, 0, 2, big);
  } else {
    size_t len;
    const char* s = luaL_checklstring(L, arg, &len);
    if (prefix) add_uint(b, (uint64_t)len, prefix, big);
    luaL_addlstring(b, s, len);
    if (terminate) luaL_addchar(b, '\0');
  }
}

// Appends n copies of the fill byte.
void add_fill(luaL_Buffer* b, int fill, size_t n) {
  char run[LUAL_BUFFERSIZE];
  memset(run, fill, sizeof run);
  for (; n > sizeof run; n -= sizeof run) luaL_addlstring(b, run, sizeof run);
  luaL_addlstring(b, run, n);
}

// Number of bytes in the buffer so far (pieces on the stack plus the part
// still in the storage).
size_t buffer_length(lua_State* L, luaL_Buffer* b) {
  // The pieces must be the topmost stack slots, so this may be called only while nothing else has
  // been pushed above them.
  size_t n = (size_t)(b->p - b->buffer);
  for (int i = 1; i <= b->lvl; i++) n += lua_objlen(L, -i);
  return n;
}

}  // namespace

int str_pack(lua_State* L) {
  size_t fl;
  const char* fmt = luaL_checklstring(L, 1, &fl);
  const char* end = fmt + fl;
  // Taken before the buffer starts pushing pieces; afterwards an index past the last argument
  // could name a piece instead of an empty slot.
  const int top = lua_gettop(L);
  int arg = 2;
  bool big = false;
  bool field_open = false;
  size_t field_start = 0;
  size_t field_width = 0;
  int field_fill = 0;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  Item it;
  while (fmt < end) {
    // Handled ahead of next_item because '@' has its own syntax. "@8:32A@" with "abc" writes the 3
    // bytes and then 5 bytes of value 32. str_unpack has no case for '@'.
    if (*fmt == '@') {
      fmt++;
      if (!field_open) {
        // Opens a padded field: width and optional fill byte.
        field_width = 0;
        field_fill = 0;
        while (fmt < end && isdigit((unsigned char)*fmt)) {
          if (field_width < (size_t)INT_MAX)
            field_width = field_width * 10 + (size_t)(*fmt - '0');
          fmt++;
        }
        if (fmt < end && *fmt == ':') {
          fmt++;
          int fill = 0;
          while (fmt < end && isdigit((unsigned char)*fmt)) {
            fill = (fill * 10 + (*fmt - '0')) % 256;
            fmt++;
          }
          field_fill = fill;
        }
        field_start = buffer_length(L, &b);
        field_open = true;
      } else {
        size_t added = buffer_length(L, &b) - field_start;
        // Content that already fills the width is left whole, and the unsigned subtraction cannot
        // wrap.
        if (added < field_width) add_fill(&b, field_fill, field_width - added);
        field_open = false;
      }
      continue;
    }
    if (!next_item(&fmt, end, &it)) break;
    if (set_order(it.letter, &big) || is_blank(it.letter)) continue;
    // The count repeats the item, one argument each time. This holds for 'A' too: "A3" packs three
    // strings, whereas str_unpack reads one string of 3 units.
    for (int n = 0; n < it.count; n++) {
      // The test for 0 is needed because strchr also finds the terminator; a zero letter must
      // reach bad_code.
      if (it.letter != 0 && strchr("AzpPa", it.letter) != nullptr)
        str_check_given(L, arg, top, it.wide ? LUA_TWIDESTRING : LUA_TSTRING);
      else if (it.letter != 0 && strchr("bchHilILfdn", it.letter) != nullptr)
        str_check_given(L, arg, top, LUA_TNUMBER);
      switch (it.letter) {
        case 'b':
        case 'c':
          // 'b' and 'c' write the same low byte; signedness matters only when str_unpack reads it
          // back.
          add_uint(&b, (uint64_t)str_trunc64(luaL_checknumber(L, arg++)), 1,
                   big);
          break;
        case 'h':
        case 'H':
          add_uint(&b, (uint64_t)str_trunc64(luaL_checknumber(L, arg++)), 2,
                   big);
          break;
        case 'i':
        case 'l':
          add_uint(&b, (uint32_t)str_trunc32(luaL_checknumber(L, arg++)), 4,
                   big);
          break;
        case 'I':
        case 'L':
          add_uint(&b, (uint64_t)str_trunc64(luaL_checknumber(L, arg++)), 4,
                   big);
          break;
        case 'f': {
          float f = (float)luaL_checknumber(L, arg++);
          uint32_t bits;
          // Copies the bit pattern, so add_uint can order the bytes of a float like those of an
          // integer.
          memcpy(&bits, &f, 4);
          add_uint(&b, bits, 4, big);
          break;
        }
        case 'd':
        case 'n': {
          double d = luaL_checknumber(L, arg++);
          uint64_t bits;
          memcpy(&bits, &d, 8);
          add_uint(&b, bits, 8, big);
          break;
        }
        case 'B':
          // A missing argument fails this test, and so does a buffer piece in its slot, as a piece
          // is a string.
          if (!lua_isboolean(L, arg)) luaL_error(L, "expected a boolean");
          luaL_addchar(&b, lua_toboolean(L, arg++) ? 1 : 0);
          break;
        case 'A':
          add_string(L, &b, arg++, it, big, 0, false);
          break;
        case 'z':
          add_string(L, &b, arg++, it, big, 0, true);
          break;
        case 'p':
          add_string(L, &b, arg++, it, big, 1, false);
          break;
        case 'P':
          add_string(L, &b, arg++, it, big, 2, false);
          break;
        case 'a':
          add_string(L, &b, arg++, it, big, 4, false);
          break;
        default:
          bad_code(L, 1, it.letter);
      }
    }
  }
  luaL_pushresult(&b);
  return 1;
}

namespace {

// Pushes `count` units of string data from p in record order.
void push_units(lua_State* L, const unsigned char* p, size_t count, bool wide,
                bool big) {
  if (!wide) {
    lua_pushlstring(L, reinterpret_cast<const char*>(p), count);
    return;
  }
  // Units are assembled byte by byte, which handles either order and data at an odd address.
  std::vector<unsigned short> w(count);
  for (size_t i = 0; i < count; i++)
    w[i] = (unsigned short)get_uint(p + 2 * i, 2, big);
  lua_pushlwstring(L, w.data(), count);
}

}  // namespace

int str_unpack(lua_State* L) {
  size_t dl, fl;
  const unsigned char* data =
      reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &dl));
  const char* fmt = luaL_checklstring(L, 2, &fl);
  const char* end = fmt + fl;
  lua_Number init = luaL_optnumber(L, 3, 1);
  long long start = str_trunc64(init) - 1;
  lua_pushnil(L);  // placeholder for the result position
  // Kept as an absolute index, since the values pile up above this slot and the final position is
  // known only at the end.
  const int placeholder = lua_gettop(L);
  int nvalues = 0;
  bool big = false;
  // An offset before the data reads nothing.
  size_t pos = start < 0 ? dl + 1 : (size_t)start;
  // An offset equal to dl is allowed and leaves 0 bytes. Past that the loop must not run, because
  // dl - pos would wrap.
  bool stopped = start < 0 || pos > dl;
  Item it;
  while (!stopped && next_item(&fmt, end, &it)) {
    if (set_order(it.letter, &big) || is_blank(it.letter)) continue;
    const size_t unit = it.wide ? 2 : 1;
    int reps = (it.letter == 'A') ? 1 : it.count;
    for (int n = 0; n < reps && !stopped; n++) {
      const size_t left = dl - pos;
      const unsigned char* p = data + pos;
      // Reserved per value, as the format and data can yield far more results than the default
      // stack room.
      luaL_checkstack(L, 1, "too many results");
      size_t size = 0;
      switch (it.letter) {
        case 'b':
        case 'c':
        case 'B':
          size = 1;
          break;
        case 'h':
        case 'H':
          size = 2;
          break;
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'f':
          size = 4;
          break;
        case 'd':
        case 'n':
          size = 8;
          break;
        case 'A': {
          size_t count = (size_t)it.count;
          // Dividing avoids an overflow in count * unit. With 5 bytes left, a wide item can have
          // at most 2 units. On failure pos stays put, so the returned position is that of the
          // item that did not fit.
          if (count > left / unit) {
            stopped = true;
            continue;
          }
          push_units(L, p, count, it.wide, big);
          nvalues++;
          pos += count * unit;
          continue;
        }
        case 'z': {
          size_t count = 0;
          bool found = false;
          for (; (count + 1) * unit <= left; count++) {
            // A wide string ends at a whole zero unit, so a single zero byte within a unit does
            // not stop it.
            if (get_uint(p + count * unit, (int)unit, big) == 0) {
              found = true;
              break;
            }
          }
          if (!found) {
            stopped = true;
            continue;
          }
          push_units(L, p, count, it.wide, big);
          nvalues++;
          // Steps over the terminator, which is not part of the pushed string.
          pos += (count + 1) * unit;
          continue;
        }
        case 'p':
        case 'P':
        case 'a': {
          int prefix = it.letter == 'p' ? 1 : it.letter == 'P' ? 2 : 4;
          if ((size_t)prefix > left) {
            stopped = true;
            continue;
          }
          size_t count = (size_t)get_uint(p, prefix, big);
          // The subtraction cannot wrap, because the prefix was found to fit just above.
          if (count > (left - (size_t)prefix) / unit) {
            stopped = true;
            continue;
          }
          push_units(L, p + prefix, count, it.wide, big);
          nvalues++;
          pos += (size_t)prefix + count * unit;
          continue;
        }
        default:
          bad_code(L, 2, it.letter);
      }
      if (size > left) {
        stopped = true;
        continue;
      }
      uint64_t v = get_uint(p, (int)size, big);
      // v is zero-extended, so signed letters narrow it first: byte 0xff is 255 for 'b' and -1 for
      // 'c'. A new fixed-size letter needs a case in both switches, or it is read as a double
      // here.
      switch (it.letter) {
        case 'b':
        case 'H':
        case 'I':
        case 'L':
          lua_pushnumber(L, (lua_Number)v);
          break;
        case 'c':
          lua_pushnumber(L, (lua_Number)(int8_t)v);
          break;
        case 'h':
          lua_pushnumber(L, (lua_Number)(int16_t)v);
          break;
        case 'i':
        case 'l':
          lua_pushnumber(L, (lua_Number)(int32_t)(uint32_t)v);
          break;
        case 'B':
          lua_pushboolean(L, v != 0);
          break;
        case 'f': {
          uint32_t bits = (uint32_t)v;
          float f;
          memcpy(&f, &bits, 4);
          lua_pushnumber(L, f);
          break;
        }
        default: {  // 'd', 'n'
          double d;
          memcpy(&d, &v, 8);
          lua_pushnumber(L, d);
          break;
        }
      }
      nvalues++;
      pos += size;
    }
  }
  // pos counts from 0 and the result from 1: reading 4 bytes from the start returns 5. An offset
  // before the data returns init unchanged.
  lua_pushnumber(L, start < 0 ? init : (lua_Number)pos + 1);
  lua_replace(L, placeholder);
  return nvalues + 1;
}
