#!/usr/bin/env bash
# Builds Korvalo and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
mkdir -p "$root/build"
"$root/scripts/build.sh" app
exec "$root/build/app/src/app/Korvalo" "$@"
