#!/bin/sh
# End-to-end tests of the debug adapter.
#
#   sh tests/dap/run.sh PATH/TO/brindle-dap PATH/TO/brindle
#
# Installs the DAP test client (@vscode/debugadapter-testsupport, from npm)
# into tests/dap/node_modules when it is not there yet, then runs the tests
# with node's test runner.  Exits with 77 (skipped) when node or npm is
# missing or the packages cannot be installed (for example offline).
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 BRINDLE_DAP BRINDLE" >&2
  exit 2
fi
BRINDLE_DAP=$1
BRINDLE=$2
export BRINDLE_DAP BRINDLE

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "dap tests skipped: node and npm are needed"
  exit 77
fi
if [ ! -d "$here/node_modules/@vscode/debugadapter-testsupport" ]; then
  if [ -f "$here/package-lock.json" ]; then
    install="ci"
  else
    install="install"
  fi
  if ! (cd "$here" && timeout 240 npm "$install" --no-audit --no-fund \
          --loglevel=error); then
    echo "dap tests skipped: the npm packages could not be installed"
    exit 77
  fi
fi
cd "$here" && exec timeout 280 node --test --test-concurrency=1 dap.test.js
