#!/usr/bin/env bash
# Configures and builds Korvalo into build/<name> (default: build/app).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name="${1:-app}"
shift || true
cmake -S "$root" -B "$root/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$root/build/$name.configure.log" 2>&1 \
  || { cat "$root/build/$name.configure.log" >&2; exit 1; }
cmake --build "$root/build/$name" -j "$(nproc)"
