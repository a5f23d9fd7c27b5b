#!/bin/sh
# Usage: check-exports.sh LIBRARY ALLOW-LIST
# Fails when the shared library exports a symbol that matches no pattern of
# the allow-list, or misses one of the entry points every host needs.
set -eu
lib=$1
allow=$2
patterns=$(mktemp)
exported=$(mktemp)
trap 'rm -f "$patterns" "$exported"' EXIT
grep -v -e '^#' -e '^$' "$allow" >"$patterns"
nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | c++filt | sort -u >"$exported"

status=0
if grep -v -E -f "$patterns" "$exported" >/dev/null; then
  echo "$lib exports symbols outside the allow-list:"
  grep -v -E -f "$patterns" "$exported" | sed 's/^/  /'
  status=1
fi
for sym in lua_newstate luaL_newstate luaL_openlibs luaopen_base \
           brindle_newstate51 'Brindle::LuaState::Create()' \
           'Brindle::LuaRemoteDebuggingServer::Initialize(char const*)'; do
  if ! grep -q -x -F "$sym" "$exported"; then
    echo "$lib does not export $sym"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(wc -l <"$exported") exported symbols, all allowed"
exit $status
