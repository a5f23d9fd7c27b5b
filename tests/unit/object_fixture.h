// A universe for object-layer tests, created through LuaState::Create with a
// counting allocator installed as the process-wide default, so that every
// test also checks that closing the universe gives every byte back.
#ifndef BRINDLE_TESTS_OBJECT_FIXTURE_H
#define BRINDLE_TESTS_OBJECT_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "brindle/brindle.hpp"

namespace objtest {

struct AllocCount {
  long blocks = 0;
  long long bytes = 0;
};

inline void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize,
                           const char*, unsigned) {
  AllocCount* c = static_cast<AllocCount*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) {
      free(ptr);
      c->blocks--;
      c->bytes -= (long long)osize;
    }
    return nullptr;
  }
  void* p = realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  if (ptr == nullptr) {
    c->blocks++;
    c->bytes += (long long)nsize;
  } else {
    c->bytes += (long long)nsize - (long long)osize;
  }
  return p;
}

// Opens a universe with counted memory; Close checks the count is back at
// zero.
class CountedUniverse {
 public:
  explicit CountedUniverse(bool libs = true) {
    lua_setdefaultallocfunction(CountingAlloc, &count_);
    state_ = Brindle::LuaState::Create(libs);
    lua_setdefaultallocfunction(nullptr, nullptr);
  }
  ~CountedUniverse() { Close(); }
  void Close() {
    if (state_ == nullptr) return;
    Brindle::LuaState::Destroy(state_);
    state_ = nullptr;
    EXPECT_EQ(count_.blocks, 0) << "blocks left after closing";
    EXPECT_EQ(count_.bytes, 0) << "bytes left after closing";
  }
  Brindle::LuaState* state() const { return state_; }
  lua_State* L() const { return reinterpret_cast<lua_State*>(state_); }

 private:
  AllocCount count_;
  Brindle::LuaState* state_ = nullptr;
};

class ObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(u_.state(), nullptr);
    state = u_.state();
    L = u_.L();
  }
  void TearDown() override { u_.Close(); }

  // Runs a chunk that must succeed, leaving no results on the stack.
  void Run(const char* code) {
    int top = lua_gettop(L);
    ASSERT_EQ(luaL_dostring(L, code), 0) << lua_tostring(L, -1);
    lua_settop(L, top);
  }
  // Runs a chunk and returns its one result as a string ("" for non
  // strings).
  std::string Eval(const char* code) {
    int top = lua_gettop(L);
    std::string chunk = std::string("return ") + code;
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
    const char* s = lua_tostring(L, -1);
    std::string r = s != nullptr ? s : "";
    lua_settop(L, top);
    return r;
  }
  void FullGc() { lua_gc(L, LUA_GCCOLLECT, 0); }

  CountedUniverse u_;
  Brindle::LuaState* state = nullptr;
  lua_State* L = nullptr;
};

}  // namespace objtest

#endif
