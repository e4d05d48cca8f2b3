#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, as CMake's cross-compiling emulator and for
# scripts/test-windows.sh: a Wine prefix of Korvalo's own, no debug chatter, and the DLLs it needs
# (MariaDB Connector/C from the dependency cache, mingw's C++ runtime) found without copying.
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT]...
#   KORVALO_WINDOWS_DEPS  the dependency cache (default: the newest under /var/cache/korvalo/windows-deps)
#   KORVALO_WINEPREFIX    the prefix (default /var/cache/korvalo/wine); made on first use
set -euo pipefail
deps="${KORVALO_WINDOWS_DEPS:-}"
if [ -z "$deps" ]; then
  deps=$(ls -d /var/cache/korvalo/windows-deps/qt*-openssl*-mariadb*-gcc* 2>/dev/null | sort -V | tail -n 1 || true)
fi
export WINEPREFIX="${KORVALO_WINEPREFIX:-/var/cache/korvalo/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine asks to install Mono and Gecko into a new prefix; Korvalo needs neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
dll_dirs=("$gcc_dir" /usr/x86_64-w64-mingw32/lib)
[ -n "$deps" ] && dll_dirs=("$deps/mariadb-connector-c/bin" "$deps/qt6/bin" "${dll_dirs[@]}")
path=
for d in "${dll_dirs[@]}"; do
  [ -d "$d" ] && path+="${path:+;}Z:${d//\//\\}"
done
export WINEPATH="$path${WINEPATH:+;$WINEPATH}"
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot --init > /dev/null 2>&1
fi
exec wine "$@"
