#!/usr/bin/env bash
# Builds Korvalo, runs every test, then builds and checks the Debian package. The tests start the
# servers they need themselves: a private MariaDB and the project's TDS test server, both on
# 127.0.0.1.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
"$root/scripts/build.sh" test
cd "$root/build/test"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
ctest --output-on-failure -j "$(nproc)" "$@"
# The Debian package is checked after a full run; a run of chosen tests (ctest arguments) skips it.
if [ $# -eq 0 ]; then
  "$root/scripts/check-package.sh"
else
  echo "Package checks skipped (ctest arguments given); scripts/check-package.sh runs them."
fi
