/*
** vec2: two-dimensional vectors as full userdata with a metatable.
**
**   local vec2 = require "vec2"
**   local a = vec2.new(3, 4)
**   print(a, a:length(), a + vec2.new(1, 1), a.x)
*/
#include <math.h>

#include <lauxlib.h>
#include <lua.h>

/* Registry key of the metatable; creation, tagging and type checks must all use the same string. */
#define VEC2 "vec2.vector"

typedef struct Vec2 {
  lua_Number x, y;
} Vec2;

/* Leaves the new userdata on top of the stack, which is how vec2_new and vec2_add return it. */
static Vec2* push_vec2(lua_State* L, lua_Number x, lua_Number y) {
  Vec2* v = (Vec2*)lua_newuserdata(L, sizeof(Vec2));
  v->x = x;
  v->y = y;
  luaL_getmetatable(L, VEC2);
  lua_setmetatable(L, -2);
  return v;
}

/* Raises a Lua error on any other type instead of returning null, so callers use the pointer
   unchecked. */
static Vec2* check_vec2(lua_State* L, int i) {
  return (Vec2*)luaL_checkudata(L, i, VEC2);
}

static int vec2_new(lua_State* L) {
  /* Missing components become 0: vec2.new(3) gives (3, 0). */
  push_vec2(L, luaL_optnumber(L, 1, 0), luaL_optnumber(L, 2, 0));
  return 1;
}

/* Lua also calls this when only one operand is a vector, so v + 1 ends in an argument error for
   operand 2. */
static int vec2_add(lua_State* L) {
  Vec2* a = check_vec2(L, 1);
  Vec2* b = check_vec2(L, 2);
  push_vec2(L, a->x + b->x, a->y + b->y);
  return 1;
}

static int vec2_eq(lua_State* L) {
  Vec2* a = check_vec2(L, 1);
  Vec2* b = check_vec2(L, 2);
  lua_pushboolean(L, a->x == b->x && a->y == b->y);
  return 1;
}

static int vec2_length(lua_State* L) {
  Vec2* v = check_vec2(L, 1);
  lua_pushnumber(L, sqrt(v->x * v->x + v->y * v->y));
  return 1;
}

static int vec2_tostring(lua_State* L) {
  Vec2* v = check_vec2(L, 1);
  lua_pushfstring(L, "vec2(%f, %f)", v->x, v->y);
  return 1;
}

/* v.x and v.y read the components; other keys look in the methods. */
static int vec2_index(lua_State* L) {
  Vec2* v = check_vec2(L, 1);
  const char* key = luaL_checkstring(L, 2);
  /* Testing key[0] first keeps an empty key from being read past its terminator. "x" matches; "xy"
     goes on to the methods. */
  if (key[0] != '\0' && key[1] == '\0' && (key[0] == 'x' || key[0] == 'y')) {
    lua_pushnumber(L, key[0] == 'x' ? v->x : v->y);
    return 1;
  }
  lua_getmetatable(L, 1);
  lua_getfield(L, -1, "methods");
  /* An unknown key yields nil here. */
  lua_getfield(L, -1, key);
  return 1;
}

static const luaL_Reg methods[] = {
    {"length", vec2_length},
    {NULL, NULL},
};

static const luaL_Reg metamethods[] = {
    {"__add", vec2_add},           {"__eq", vec2_eq}, {"__index", vec2_index},
    {"__tostring", vec2_tostring}, {NULL, NULL},
};

static const luaL_Reg functions[] = {
    {"new", vec2_new},
    {NULL, NULL},
};

int luaopen_vec2(lua_State* L) {
  luaL_newmetatable(L, VEC2);
  /* With a null name the functions go into the table on top, here the metatable. */
  luaL_register(L, NULL, metamethods);
  lua_newtable(L);
  luaL_register(L, NULL, methods);
  lua_setfield(L, -2, "methods");
  lua_pop(L, 1);
  /* Leaves the module table on the stack as the value require returns, hence the pop of the
     metatable before it. */
  luaL_register(L, "vec2", functions);
  return 1;
}
