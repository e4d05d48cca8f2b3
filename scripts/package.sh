#!/usr/bin/env bash
# Builds Korvalo's Debian package from the install rules in packaging/CMakeLists.txt: a Release
# tree in build/package, built only as far as the package needs (its programs and the files made
# for it), then CPack. The package's path is the last line printed.
#   scripts/package.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/package"
mkdir -p "$root/build"
cd "$root"

# Debian's own compiler and linker flags, with every hardening feature, so that the programs are
# built as a Debian package's would be (lintian checks for them).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
# CMake's Release flags choose the optimisation.
cflags="$(dpkg-buildflags --get CFLAGS | sed 's/-O[0-9s]//')"
cxxflags="$(dpkg-buildflags --get CXXFLAGS | sed 's/-O[0-9s]//')"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

# Progress goes to stderr: the package's path must stay the last line of stdout.
say() { echo "package.sh: $*" >&2; }

# `all` would build every test and benchmark; installing must not ask for it.
say "configuring a Release build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$cppflags $cflags" -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_STRIP="$root/packaging/strip.sh" \
  > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log" >&2; exit 1; }

targets=(--target korvalo-package-files)
while read -r program; do
  targets+=(--target "$program")
done < "$build/packaging/programs.txt"
say "building the package's programs (a few minutes on two cores; progress in $build.build.log)"
cmake --build "$build" -j "$(nproc)" "${targets[@]}" > "$build.build.log" 2>&1 \
  || { tail -n 40 "$build.build.log" >&2; exit 1; }

rm -f "$build"/korvalo_*.deb
say "making the .deb with CPack"
(cd "$build" && cpack -G DEB) > "$build.cpack.log" 2>&1 \
  || { cat "$build.cpack.log" >&2; exit 1; }
packages=("$build"/korvalo_*.deb)
[ -f "${packages[0]}" ] || { echo "package.sh: CPack made no package; see $build.cpack.log" >&2; exit 1; }
echo "${packages[0]}"
