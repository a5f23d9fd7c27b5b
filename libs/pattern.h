// The pattern matcher shared by the string and wide-string libraries.
//
// The matcher is written once over a character type and a traits class
// that supplies the character classes and case lowering: 8-bit strings
// use the C runtime's <ctype.h> functions, wide strings the wide ones.
// It recurses once per pattern item; the depth is bounded so that a hostile
// pattern raises "pattern too complex" instead of exhausting the native
// stack.
#ifndef BRINDLE_LIBS_PATTERN_H
#define BRINDLE_LIBS_PATTERN_H

#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "lauxlib.h"
#include "libs/strlib.h"
#include "lua.h"

namespace pattern {

constexpr int MAX_CAPTURES = 32;
constexpr ptrdiff_t CAP_UNFINISHED = -1;
constexpr ptrdiff_t CAP_POSITION = -2;
constexpr int MAX_MATCH_DEPTH = 200;
constexpr int ESC = '%';

// Whether the pattern needs the matcher (holds one of "^$*+?.()[%-").  A
// ')' is among them: without an open capture it is an error, which a plain
// search would not report.
template <typename Ch>
bool has_specials(const Ch* p, size_t lp) {
  for (size_t i = 0; i < lp; i++) {
    unsigned c = (unsigned)p[i];
    if (c < 128 && c != 0 && strchr("^$*+?.()[%-", (int)c) != nullptr)
      return true;
  }
  return false;
}

// Plain search of s2 (l2 units) in s1 (l1 units).
template <typename Ch>
const Ch* plain_find(const Ch* s1, size_t l1, const Ch* s2, size_t l2) {
  if (l2 == 0) return s1;
  if (l2 > l1) return nullptr;
  const Ch* last = s1 + (l1 - l2);
  for (const Ch* p = s1; p <= last; p++) {
    if (*p == *s2 && memcmp(p + 1, s2 + 1, (l2 - 1) * sizeof(Ch)) == 0)
      return p;
  }
  return nullptr;
}

// Traits: static bool is_class(int cl, int c) answers for class letter cl
// (already known to be a letter of the table) and c; static int lower(int).
template <typename Ch, typename Traits>
struct Matcher {
  const Ch* src_init;
  const Ch* src_end;
  lua_State* L;
  int level;
  int depth;
  struct {
    const Ch* init;
    ptrdiff_t len;
  } capture[MAX_CAPTURES];

  Matcher(lua_State* l, const Ch* s, size_t ls)
      : src_init(s), src_end(s + ls), L(l), level(0), depth(0) {}

  static int uc(Ch c) { return (int)(typename Traits::Unsigned)c; }

  int check_capture(int l) {
    l -= '1';
    if (l < 0 || l >= level || capture[l].len == CAP_UNFINISHED)
      return luaL_error(L, "invalid capture index");
    return l;
  }

  int capture_to_close() {
    for (int lv = level - 1; lv >= 0; lv--)
      if (capture[lv].len == CAP_UNFINISHED) return lv;
    return luaL_error(L, "invalid pattern capture");
  }

  const Ch* class_end(const Ch* p, const Ch* p_end) {
    if (p >= p_end) return p;
    int c = uc(*p++);
    if (c == ESC) {
      if (p >= p_end) luaL_error(L, "malformed pattern (ends with '%%')");
      return p + 1;
    }
    if (c == '[') {
      if (p < p_end && *p == '^') p++;
      do {  // the first character may be ']' itself
        if (p >= p_end) luaL_error(L, "malformed pattern (missing ']')");
        if (uc(*(p++)) == ESC && p < p_end) p++;
      } while (p >= p_end || *p != ']');
      return p + 1;
    }
    return p;
  }

  static bool match_class(int c, int cl) {
    int res;
    switch (Traits::lower(cl)) {
      case 'a': case 'c': case 'd': case 'l': case 'p':
      case 's': case 'u': case 'w': case 'x':
        res = Traits::is_class(Traits::lower(cl), c);
        break;
      case 'z':
        res = (c == 0);
        break;
      default:
        return cl == c;  // an escaped ordinary character
    }
    return Traits::is_upper_letter(cl) ? !res : res;
  }

  // Whether c is in the set from p ('[') to ec (']').
  static bool match_set(int c, const Ch* p, const Ch* ec) {
    bool sig = true;
    if (uc(*(p + 1)) == '^') {
      sig = false;
      p++;
    }
    while (++p < ec) {
      if (uc(*p) == ESC) {
        p++;
        if (match_class(c, uc(*p))) return sig;
      } else if (uc(*(p + 1)) == '-' && (p + 2 < ec)) {
        p += 2;
        if (uc(*(p - 2)) <= c && c <= uc(*p)) return sig;
      } else if (uc(*p) == c) {
        return sig;
      }
    }
    return !sig;
  }

  static bool single_match(int c, const Ch* p, const Ch* ep) {
    switch (uc(*p)) {
      case '.': return true;
      case ESC: return match_class(c, uc(*(p + 1)));
      case '[': return match_set(c, p, ep - 1);
      default: return uc(*p) == c;
    }
  }

  const Ch* match_balance(const Ch* s, const Ch* p, const Ch* p_end) {
    if (p + 1 >= p_end) luaL_error(L, "unbalanced pattern");
    if (s >= src_end || *s != *p) return nullptr;
    Ch b = *p;
    Ch e = *(p + 1);
    int cont = 1;
    while (++s < src_end) {
      if (*s == e) {
        if (--cont == 0) return s + 1;
      } else if (*s == b) {
        cont++;
      }
    }
    return nullptr;
  }

  const Ch* max_expand(const Ch* s, const Ch* p, const Ch* ep,
                       const Ch* p_end) {
    ptrdiff_t i = 0;
    while (s + i < src_end && single_match(uc(*(s + i)), p, ep)) i++;
    // The longest run first, then shorter ones.
    for (; i >= 0; i--) {
      const Ch* res = match(s + i, ep + 1, p_end);
      if (res) return res;
    }
    return nullptr;
  }

  const Ch* min_expand(const Ch* s, const Ch* p, const Ch* ep,
                       const Ch* p_end) {
    for (;;) {
      const Ch* res = match(s, ep + 1, p_end);
      if (res != nullptr) return res;
      if (s < src_end && single_match(uc(*s), p, ep))
        s++;
      else
        return nullptr;
    }
  }

  const Ch* start_capture(const Ch* s, const Ch* p, const Ch* p_end,
                          ptrdiff_t what) {
    if (level >= MAX_CAPTURES) luaL_error(L, "too many captures");
    capture[level].init = s;
    capture[level].len = what;
    level++;
    const Ch* res = match(s, p, p_end);
    if (res == nullptr) level--;
    return res;
  }

  const Ch* end_capture(const Ch* s, const Ch* p, const Ch* p_end) {
    int l = capture_to_close();
    capture[l].len = s - capture[l].init;
    const Ch* res = match(s, p, p_end);
    if (res == nullptr) capture[l].len = CAP_UNFINISHED;
    return res;
  }

  const Ch* match_capture(const Ch* s, int l) {
    l = check_capture(l);
    size_t len = (size_t)capture[l].len;
    if ((size_t)(src_end - s) >= len &&
        memcmp(capture[l].init, s, len * sizeof(Ch)) == 0)
      return s + len;
    return nullptr;
  }

  struct DepthGuard {
    Matcher* m;
    explicit DepthGuard(Matcher* mm) : m(mm) {
      if (++m->depth > MAX_MATCH_DEPTH) {
        m->depth--;
        luaL_error(m->L, "pattern too complex");
      }
    }
    ~DepthGuard() { m->depth--; }
  };

  // Matches the pattern [p, p_end) at s; the end of the match or null.
  const Ch* match(const Ch* s, const Ch* p, const Ch* p_end) {
    DepthGuard guard(this);
    for (;;) {
      if (p >= p_end) return s;
      switch (uc(*p)) {
        case '(':
          if (p + 1 < p_end && uc(*(p + 1)) == ')')
            return start_capture(s, p + 2, p_end, CAP_POSITION);
          return start_capture(s, p + 1, p_end, CAP_UNFINISHED);
        case ')':
          return end_capture(s, p + 1, p_end);
        case '$':
          if (p + 1 == p_end) return (s == src_end) ? s : nullptr;
          break;
        case ESC:
          if (p + 1 < p_end) {
            int next = uc(*(p + 1));
            if (next == 'b') {
              s = match_balance(s, p + 2, p_end);
              if (s == nullptr) return nullptr;
              p += 4;
              continue;
            }
            if (next == 'f') {
              p += 2;
              if (p >= p_end || uc(*p) != '[')
                luaL_error(L, "missing '[' after '%%f' in pattern");
              const Ch* ep = class_end(p, p_end);
              int previous = (s == src_init) ? 0 : uc(*(s - 1));
              int current = (s < src_end) ? uc(*s) : 0;
              if (match_set(previous, p, ep - 1) ||
                  !match_set(current, p, ep - 1))
                return nullptr;
              p = ep;
              continue;
            }
            if (next >= '0' && next <= '9') {
              s = match_capture(s, next);
              if (s == nullptr) return nullptr;
              p += 2;
              continue;
            }
          }
          break;
        default:
          break;
      }
      const Ch* ep = class_end(p, p_end);
      bool m = s < src_end && single_match(uc(*s), p, ep);
      int q = (ep < p_end) ? uc(*ep) : 0;
      switch (q) {
        case '?':
          if (m) {
            const Ch* res = match(s + 1, ep + 1, p_end);
            if (res != nullptr) return res;
          }
          p = ep + 1;
          continue;
        case '*':
          return max_expand(s, p, ep, p_end);
        case '+':
          return m ? max_expand(s + 1, p, ep, p_end) : nullptr;
        case '-':
          return min_expand(s, p, ep, p_end);
        default:
          if (!m) return nullptr;
          s++;
          p = ep;
          continue;
      }
    }
  }

  // Number of values a successful match yields.
  int value_count(const Ch* s) const { return (level == 0 && s) ? 1 : level; }

  // Start and length of capture i (the whole match [s, e) when there are
  // no captures); length CAP_POSITION for a position capture.
  void get_capture(int i, const Ch* s, const Ch* e, const Ch** start,
                   ptrdiff_t* len) {
    if (i >= level) {
      if (i != 0) luaL_error(L, "invalid capture index");
      *start = s;
      *len = e - s;
      return;
    }
    if (capture[i].len == CAP_UNFINISHED) luaL_error(L, "unfinished capture");
    *start = capture[i].init;
    *len = capture[i].len;
  }
};

// The searching functions of a string library, written once over the
// character type.  Text supplies how its strings are fetched, pushed and
// built:
//   check(L, arg, &len) / get(L, idx, &len)  fetch an argument / any slot
//   push(L, s, len)                            push a string
//   buffinit(L, b), add(b, s, n), result(L, b) build a result
//   check_repl(L)                              validate gsub's argument 3
//   add_value<Lib>(ms, b, s, e)                append one replacement
template <typename Ch, typename Traits, typename Text>
struct Library {
  typedef Matcher<Ch, Traits> MatchState;

  static void push_onecapture(MatchState* ms, int i, const Ch* s,
                              const Ch* e) {
    const Ch* start;
    ptrdiff_t len;
    ms->get_capture(i, s, e, &start, &len);
    if (len == CAP_POSITION)
      lua_pushinteger(ms->L, (lua_Integer)(start - ms->src_init + 1));
    else
      Text::push(ms->L, start, (size_t)len);
  }

  static int push_captures(MatchState* ms, const Ch* s, const Ch* e) {
    int nlevels = ms->value_count(s);
    luaL_checkstack(ms->L, nlevels, "too many captures");
    for (int i = 0; i < nlevels; i++) push_onecapture(ms, i, s, e);
    return nlevels;
  }

  static int find_aux(lua_State* L, bool find) {
    size_t ls, lp;
    const Ch* s = Text::check(L, 1, &ls);
    const Ch* p = Text::check(L, 2, &lp);
    ptrdiff_t init = str_position(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init < 0) {
      init = 0;
    } else if ((size_t)init > ls) {
      init = (ptrdiff_t)ls;
    }
    if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
      // A plain substring search.
      const Ch* s2 = plain_find(s + init, ls - (size_t)init, p, lp);
      if (s2) {
        lua_pushinteger(L, (lua_Integer)(s2 - s + 1));
        lua_pushinteger(L, (lua_Integer)(s2 - s + lp));
        return 2;
      }
    } else {
      const Ch* p_end = p + lp;
      bool anchor = (lp > 0 && *p == '^');
      if (anchor) p++;
      const Ch* s1 = s + init;
      MatchState ms(L, s, ls);
      do {
        ms.level = 0;
        const Ch* e = ms.match(s1, p, p_end);
        if (e != nullptr) {
          if (find) {
            lua_pushinteger(L, (lua_Integer)(s1 - s + 1));
            lua_pushinteger(L, (lua_Integer)(e - s));
            return push_captures(&ms, nullptr, nullptr) + 2;
          }
          return push_captures(&ms, s1, e);
        }
      } while (s1++ < ms.src_end && !anchor);
    }
    lua_pushnil(L);
    return 1;
  }

  static int find(lua_State* L) { return find_aux(L, true); }
  static int match(lua_State* L) { return find_aux(L, false); }

  // The gmatch iterator: subject, pattern and the next offset are its
  // upvalues.  A leading '^' is an ordinary character here.
  static int gmatch_step(lua_State* L) {
    size_t ls, lp;
    const Ch* s = Text::get(L, lua_upvalueindex(1), &ls);
    const Ch* p = Text::get(L, lua_upvalueindex(2), &lp);
    MatchState ms(L, s, ls);
    for (const Ch* src = s + (size_t)lua_tointeger(L, lua_upvalueindex(3));
         src <= ms.src_end; src++) {
      ms.level = 0;
      const Ch* e = ms.match(src, p, p + lp);
      if (e != nullptr) {
        lua_Integer newstart = (lua_Integer)(e - s);
        if (e == src) newstart++;  // an empty match still advances
        lua_pushinteger(L, newstart);
        lua_replace(L, lua_upvalueindex(3));
        return push_captures(&ms, src, e);
      }
    }
    return 0;
  }

  static int gmatch(lua_State* L) {
    Text::check(L, 1, nullptr);
    Text::check(L, 2, nullptr);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, gmatch_step, 3);
    return 1;
  }

  static int gsub(lua_State* L) {
    size_t srcl, lp;
    const Ch* src = Text::check(L, 1, &srcl);
    const Ch* p = Text::check(L, 2, &lp);
    const Ch* p_end = p + lp;
    int max_s = luaL_optint(L, 4, (int)(srcl < INT_MAX ? srcl + 1 : INT_MAX));
    bool anchor = (lp > 0 && *p == '^');
    if (anchor) p++;
    Text::check_repl(L);
    luaL_Buffer b;
    Text::buffinit(L, &b);
    MatchState ms(L, src, srcl);
    int n = 0;
    while (n < max_s) {
      ms.level = 0;
      const Ch* e = ms.match(src, p, p_end);
      if (e) {
        n++;
        Text::template add_value<Library>(&ms, &b, src, e);
      }
      if (e && e > src) {
        src = e;  // continue after a non-empty match
      } else if (src < ms.src_end) {
        Text::add(&b, src++, 1);
      } else {
        break;
      }
      if (anchor) break;
    }
    Text::add(&b, src, (size_t)(ms.src_end - src));
    Text::result(L, &b);
    lua_pushinteger(L, n);
    return 2;
  }
};

}  // namespace pattern

#endif
