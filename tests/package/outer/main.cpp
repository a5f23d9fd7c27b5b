// Uses the object layer from the shared library of a runtime built as a
// subdirectory.
#include <stdio.h>

#include <brindle/brindle.hpp>
#include <lua.hpp>

int main() {
  Brindle::LuaState* state = Brindle::LuaState::Create(true);
  if (state == nullptr) return 1;
  int answer = 0;
  {
    Brindle::LuaObject globals = state->GetGlobals();
    if (state->DoString("answer = 6 * 7") == 0)
      answer = globals["answer"].GetInteger();
  }
  Brindle::LuaState::Destroy(state);
  printf("outer_cpp: %d\n", answer);
  return answer == 42 ? 0 : 1;
}
