#!/usr/bin/env bash
# Builds Korvalo, runs every test, then builds and checks the Debian package. The tests start the
# servers they need themselves: a private MariaDB and the project's TDS test server, both on
# 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Each long step says what it is about to do, so that a quiet minute is not taken for a hang.
step() { echo "== test.sh: $*"; }
step "installing the packages that are missing, if any"
"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
step "building Korvalo with every test into build/test (the first build takes a while)"
"$root/scripts/build.sh" test
cd "$root/build/test"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
step "running the tests; each starts the servers it needs"
ctest --output-on-failure -j "$(nproc)" "$@"
# The Debian package is checked after a full run; a run of chosen tests (ctest arguments) skips it.
if [ $# -eq 0 ]; then
  step "building the Debian package in build/package (a Release build of its own: several minutes) and checking it"
  "$root/scripts/check-package.sh"
else
  echo "Package checks skipped (ctest arguments given); scripts/check-package.sh runs them."
fi
