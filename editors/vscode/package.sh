#!/bin/sh
# Packages the extension as brindle-debug-VERSION.vsix in this folder with
# @vscode/vsce (installed into node_modules here on first use).  Not run by
# CI.  Install the result with:
#   code --install-extension brindle-debug-VERSION.vsix
set -eu
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/vsce ]; then
  npm install --no-save --no-audit --no-fund @vscode/vsce@4
fi
cp ../../LICENSE LICENSE
trap 'rm -f LICENSE' EXIT
node_modules/.bin/vsce package --allow-missing-repository
