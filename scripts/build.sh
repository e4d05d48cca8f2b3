#!/usr/bin/env bash
# Configures and builds Korvalo into build/<name> (default: build/app).
#   scripts/build.sh [NAME] [--target TARGET]... [CMAKE_ARG]...
# Without --target everything is built (every test and benchmark too); each --target narrows the
# build to that target and what it needs. The other arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name=app
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  name=$1
  shift
fi
targets=()
configure_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      [ $# -ge 2 ] || { echo "build.sh: --target needs a target name" >&2; exit 2; }
      targets+=(--target "$2")
      shift 2
      ;;
    *) configure_args+=("$1"); shift ;;
  esac
done
mkdir -p "$root/build"
cmake -S "$root" -B "$root/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure_args[@]}" \
  > "$root/build/$name.configure.log" 2>&1 \
  || { cat "$root/build/$name.configure.log" >&2; exit 1; }
cmake --build "$root/build/$name" -j "$(nproc)" "${targets[@]}"
