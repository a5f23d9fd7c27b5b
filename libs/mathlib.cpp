// The math library: the C runtime's functions on numbers, a pseudo-random
// generator over rand(), and the constants pi and huge.
#include <math.h>
#include <stdlib.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// Exposes C math functions to Lua scripts. Calls taking one or two numbers go through templates
// that have the C function as a compile-time argument, so each instance is a plain function that
// fits the registration table. Functions with several results, a variable argument count or an
// integer argument are written by hand. Each reads its arguments from the Lua stack, pushes its
// results and returns how many it pushed.
constexpr lua_Number kPi = 3.141592653589793;
constexpr lua_Number kRadiansPerDegree = 0.017453292519943295;

// Functions of one number argument and one number result.
template <double (*F)(double)>
int unary(lua_State* L) {
  lua_pushnumber(L, F(luaL_checknumber(L, 1)));
  return 1;
}

template <double (*F)(double, double)>
int binary(lua_State* L) {
  lua_pushnumber(L, F(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  return 1;
}

int math_deg(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) / kRadiansPerDegree);
  return 1;
}

int math_rad(lua_State* L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) * kRadiansPerDegree);
  return 1;
}

// Splits the number into a fraction and a power of two: 8 gives 0.5 and 4, since 0.5 * 2^4 = 8.
int math_frexp(lua_State* L) {
  int e;
  lua_pushnumber(L, frexp(luaL_checknumber(L, 1), &e));
  lua_pushinteger(L, e);
  return 2;
}

int math_ldexp(lua_State* L) {
  int e = luaL_checkint(L, 2);
  lua_pushnumber(L, ldexp(luaL_checknumber(L, 1), e));
  return 1;
}

// Both parts keep the sign of the argument: -3.75 gives -3 and -0.75.
int math_modf(lua_State* L) {
  double ip;
  double fp = modf(luaL_checknumber(L, 1), &ip);
  lua_pushnumber(L, ip);
  lua_pushnumber(L, fp);
  return 2;
}

int math_min(lua_State* L) {
  int n = lua_gettop(L);
  // Checking argument 1 outside the loop makes a call without arguments an error. A NaN here stays
  // the result, because no comparison with it is true; a NaN in a later argument is skipped.
  lua_Number dmin = luaL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    lua_Number d = luaL_checknumber(L, i);
    if (d < dmin) dmin = d;
  }
  lua_pushnumber(L, dmin);
  return 1;
}

int math_max(lua_State* L) {
  int n = lua_gettop(L);
  lua_Number dmax = luaL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    lua_Number d = luaL_checknumber(L, i);
    if (d > dmax) dmax = d;
  }
  lua_pushnumber(L, dmax);
  return 1;
}

int math_random(lua_State* L) {
  // The divisor is the historical generator maximum, so results are the
  // same whatever RAND_MAX this C runtime has.
  lua_Number r = (lua_Number)(rand() % 32767) / (lua_Number)32767;
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, r);
      break;
    case 1: {
      lua_Integer u = luaL_checkinteger(L, 1);
      luaL_argcheck(L, 1 <= u, 1, "interval is empty");
      // r is below 1, so the floor is at most u - 1: with u = 6, r = 0.5 gives floor(3) + 1 = 4.
      lua_pushnumber(L, floor(r * (lua_Number)u) + 1);
      break;
    }
    case 2: {
      lua_Integer l = luaL_checkinteger(L, 1);
      lua_Integer u = luaL_checkinteger(L, 2);
      luaL_argcheck(L, l <= u, 2, "interval is empty");
      // The width is computed in floating point because u - l + 1 could overflow lua_Integer. For
      // l = -2 and u = 2 it is 5, and r = 0.9 gives floor(4.5) - 2 = 2.
      lua_pushnumber(
          L, floor(r * ((lua_Number)u - (lua_Number)l + 1)) + (lua_Number)l);
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
  return 1;
}

int math_randomseed(lua_State* L) {
  // The low bits of a wide seed (a millisecond clock) still vary.
  srand((unsigned)luaL_checkinteger(L, 1));
  return 0;
}

const luaL_Reg mathlib[] = {
    {"abs", unary<fabs>},
    {"acos", unary<acos>},
    {"asin", unary<asin>},
    {"atan2", binary<atan2>},
    {"atan", unary<atan>},
    {"ceil", unary<ceil>},
    {"cosh", unary<cosh>},
    {"cos", unary<cos>},
    {"deg", math_deg},
    {"exp", unary<exp>},
    {"floor", unary<floor>},
    {"fmod", binary<fmod>},
    {"frexp", math_frexp},
    {"ldexp", math_ldexp},
    {"log10", unary<log10>},
    {"log", unary<log>},
    {"max", math_max},
    {"min", math_min},
    {"modf", math_modf},
    {"pow", binary<pow>},
    {"rad", math_rad},
    {"random", math_random},
    {"randomseed", math_randomseed},
    {"sinh", unary<sinh>},
    {"sin", unary<sin>},
    {"sqrt", unary<sqrt>},
    {"tanh", unary<tanh>},
    {"tan", unary<tan>},
    {nullptr, nullptr},
};

}  // namespace

int luaopen_math(lua_State* L) {
  luaL_register(L, LUA_MATHLIBNAME, mathlib);
  lua_pushnumber(L, kPi);
  lua_setfield(L, -2, "pi");
  lua_pushnumber(L, HUGE_VAL);
  lua_setfield(L, -2, "huge");
  // Index -1 is the library table here; "mod" becomes a second name for the same function value.
  lua_getfield(L, -1, "fmod");
  lua_setfield(L, -2, "mod");
  return 1;
}
