#!/usr/bin/env bash
# Builds what Korvalo needs for 64-bit Windows (OpenSSL, curl, MariaDB Connector/C, Qt, GoogleTest) with
# Debian's mingw-w64 cross compilers, from Debian's own source packages, into a cache outside the
# clone. Qt alone takes half an hour or more on two cores, so every stage is done once per set of
# versions: a second run reuses what is there and says so.
#   scripts/build-windows.sh [STAGE]...
# Without STAGE every stage runs in order: packages sources openssl curl mariadb googletest qt6 korvalo.
# Naming stages runs only those (the ones they build on must be done already). The last, korvalo,
# cross-builds Korvalo itself into build/windows of this clone (scripts/test-windows.sh tests it).
#   KORVALO_WINDOWS_CACHE  cache root, default /var/cache/korvalo/windows-deps
# The dependencies land in $KORVALO_WINDOWS_CACHE/<key>, <key> naming their versions; that folder
# is what cmake/mingw-w64-x86_64.cmake takes as KORVALO_WINDOWS_DEPS.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cache_root="${KORVALO_WINDOWS_CACHE:-/var/cache/korvalo/windows-deps}"
# Sources and build folders: shared by every key, and not part of what a build needs afterwards.
work="$cache_root/work"
src_dir="$work/src"
triple=x86_64-w64-mingw32
all_stages=(packages sources openssl curl mariadb googletest qt6 korvalo)

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $s "*) ;;
    *) echo "build-windows.sh: unknown stage '$s' (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

# Stage: packages. Installs the cross toolchain, Wine with its fonts (the window draws its text in
# Tahoma, as on Windows) and NSIS (to run and package the result), xmllint (to check the task
# definition the installer writes), the virtual screen for the window's check, and the host Qt
# whose moc, rcc and uic the cross-built Qt reuses instead of building its own.
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 nsis
  cmake ninja-build make perl dpkg-dev
  qt6-base-dev googletest
  librsvg2-bin python3
  xvfb xauth bc fonts-wine libxml2-utils
)
stage_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "packages: all installed"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}; run this as root (or install them first)." >&2
    exit 1
  fi
  echo "packages: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
}

# 1:10.11.19-0+deb12u1 -> 10.11.19, 6.4.2+dfsg-10 -> 6.4.2+dfsg: the upstream part, as in the
# name of the folder that dpkg-source extracts.
upstream_version() { local v="${1#*:}"; echo "${v%-*}"; }

# The source versions are chosen once, by the sources stage, and kept in this file: a later run
# builds the same ones without asking the archive again. Remove it to move on to newer ones.
versions_file() { echo "$work/source-versions"; }

set_versions() {
  local f
  f=$(versions_file)
  [ -s "$f" ] || { echo "build-windows.sh: no $f yet; run the sources stage first" >&2; exit 1; }
  qt_deb=$(sed -n 's/^qt6-base=//p' "$f")
  openssl_deb=$(sed -n 's/^openssl=//p' "$f")
  mariadb_deb=$(sed -n 's/^mariadb=//p' "$f")
  curl_deb=$(sed -n 's/^curl=//p' "$f")
  qt_up=$(upstream_version "$qt_deb")
  openssl_up=$(upstream_version "$openssl_deb")
  mariadb_up=$(upstream_version "$mariadb_deb")
  curl_up=$(upstream_version "$curl_deb")
  gcc_major=$("$triple-gcc-posix" -dumpversion)
  gcc_major=${gcc_major%%[.-]*}
  key="qt${qt_up%%+*}-openssl${openssl_up}-mariadb${mariadb_up}-gcc${gcc_major}"
  deps="$cache_root/$key"
  build_dir="$work/build/$key"
  qt_src="$src_dir/qt6-base-$qt_up"
  openssl_src="$src_dir/openssl-$openssl_up"
  mariadb_src="$src_dir/mariadb-$mariadb_up"
  # curl came after the key was fixed: its version is in the stamp's log, not in the key, so that
  # adding it did not throw away a built Qt. Remove stamps/curl to build another.
  curl_src="$src_dir/curl-$curl_up"
}

# Stage: sources. apt-get source needs a deb-src entry; a private apt configuration holds it so
# that the system's sources and package lists stay as they are. It lives only for this run.
stage_sources() {
  local f
  f=$(versions_file)
  if [ -s "$f" ]; then
    set_versions
    if [ -d "$qt_src" ] && [ -d "$openssl_src" ] && [ -d "$mariadb_src" ] && [ -n "$curl_deb" ] && [ -d "$curl_src" ]; then
      echo "sources: reused from $src_dir ($(paste -sd ' ' "$f"))"
      return 0
    fi
  fi
  apt_dir=$(mktemp -d)
  trap 'rm -rf "$apt_dir"' EXIT
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > "$apt_dir/sources.list.d/debian-src.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$apt_dir/sources.list.d/debian-src.list"
  fi
  # Empty cache file names: otherwise apt would overwrite the system's package cache with one
  # made from these lists alone.
  local apt_opts=(
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o Acquire::Languages=none -o APT::Sandbox::User=root
  )
  apt-get "${apt_opts[@]}" update -qq < /dev/null
  # The newest of each that can be fetched: the security suite lists versions whose files this
  # machine's mirror may not serve, and the older releases are listed beside them. A version
  # already chosen is kept, so that a missing folder is fetched again as it was.
  local pkg v got candidates
  mkdir -p "$src_dir"
  : > "$f.new"
  for pkg in qt6-base openssl mariadb curl; do
    # A file written before a package joined the list has no line for it.
    candidates=$( { [ -s "$f" ] && sed -n "s/^$pkg=//p" "$f"; } || true)
    chosen=$candidates
    [ -n "$candidates" ] || candidates=$(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" \
      | sed -n 's/^Version: //p' | sort -u | sort -r -V)
    got=
    if [ -n "$chosen" ] && [ -d "$src_dir/$pkg-$(upstream_version "$chosen")" ]; then
      echo "$pkg=$candidates" >> "$f.new"
      continue
    fi
    for v in $candidates; do
      rm -rf "${src_dir:?}/$pkg-$(upstream_version "$v")"
      if (cd "$src_dir" && apt-get "${apt_opts[@]}" source -qq "$pkg=$v" < /dev/null); then
        got=$v
        break
      fi
      rm -f "$src_dir/${pkg}_$(upstream_version "$v")"*
      echo "sources: $pkg $v could not be fetched; trying an older one"
    done
    [ -n "$got" ] || { echo "sources: no version of $pkg could be fetched" >&2; exit 1; }
    echo "$pkg=$got" >> "$f.new"
  done
  mv "$f.new" "$f"
  set_versions
  local d
  for d in "$qt_src" "$openssl_src" "$mariadb_src" "$curl_src"; do
    [ -d "$d" ] || { echo "sources: $d was not extracted" >&2; exit 1; }
  done
  echo "sources: $(paste -sd ' ' "$f") in $src_dir"
}

is_pe() { # FILE... : each is a 64-bit Windows object, archive or DLL
  local f
  for f in "$@"; do
    [ -s "$f" ] || { echo "missing: $f" >&2; return 1; }
    # grep -c, not -q: -q would stop reading early, and objdump's broken pipe would fail the check.
    "$triple-objdump" -a "$f" 2>/dev/null | grep -c 'file format pei\?-x86-64' > /dev/null \
      || { echo "not a 64-bit Windows file: $f" >&2; return 1; }
    echo "verified: $f"
  done
}

# Stage: openssl. Static: the only users are libmariadb.dll and Korvalo itself (Qt is built
# without its network module), so no libssl/libcrypto DLLs need shipping, finding or matching.
stage_openssl() {
  local b="$build_dir/openssl" prefix="$deps/openssl"
  rm -rf "$b" "$prefix"
  mkdir -p "$b"
  cd "$b"
  # CC is prefixed by --cross-compile-prefix, which gives the -posix compiler the rest uses.
  perl "$openssl_src/Configure" mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix \
    no-shared no-module no-tests --prefix="$prefix" --libdir=lib --release
  # Where the library looks for openssl.cnf and engines on Windows. Configure would put any path
  # it cannot tell is absolute (C:/...) under the prefix, a path of this machine; these are the
  # folders that OpenSSL's own Windows builds use, which only administrators can write to.
  nice -n 19 make -j2 build_libs OPENSSLDIR="C:/Program Files/Common Files/SSL" \
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" \
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
  make install_dev
  is_pe "$prefix/lib/libssl.a" "$prefix/lib/libcrypto.a"
  strings "$prefix/lib/libcrypto.a" | grep -c 'C:/Program Files/Common Files/SSL' > /dev/null
  rm -rf "$b"
}

# Stage: curl, for korvalo-transfer's notices: mail over SMTP and SMTPS, HTTPS posts and pings, and
# nothing else (no FTP, LDAP, SSH, HTTP/2, compression or IDN), so that it needs no library but
# the OpenSSL above. Static, like OpenSSL. No CA bundle of this machine is built in: certificates
# are checked against the Windows certificate store (CURLSSLOPT_NATIVE_CA, which Korvalo sets) or
# the settings' tls_ca.
stage_curl() {
  local b="$build_dir/curl" prefix="$deps/curl"
  [ -e "$deps/stamps/openssl" ] || { echo "curl: build the openssl stage first" >&2; exit 1; }
  [ -d "$curl_src" ] || { echo "curl: no source in $curl_src; run the sources stage first" >&2; exit 1; }
  echo "curl: Debian source package curl $curl_deb"
  local static_openssl_system_libs="-lws2_32 -lcrypt32 -lbcrypt -lkernel32 -luser32 -lgdi32 -ladvapi32"
  rm -rf "$b" "$prefix"
  local off=() p
  for p in FTP FILE LDAP LDAPS TELNET DICT TFTP RTSP POP3 IMAP GOPHER MQTT SMB; do off+=("-DCURL_DISABLE_$p=ON"); done
  cmake -S "$curl_src" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps/mingw-w64-x86_64.cmake" -DKORVALO_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$deps/openssl" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    "${off[@]}" -DCMAKE_C_STANDARD_LIBRARIES="$static_openssl_system_libs"
  nice -n 19 ninja -C "$b" -j2
  cmake --install "$b"
  is_pe "$prefix/lib/libcurl.a"
  ls "$prefix/include/curl/curl.h" "$prefix/lib/cmake/CURL/CURLConfig.cmake" >/dev/null
  # OpenSSL, and the Windows crypto API that CURLSSLOPT_NATIVE_CA reads the store with; SMTP and
  # HTTP not disabled.
  grep -E '^#define (USE_OPENSSL|USE_WIN32_CRYPTO) ' "$b/lib/curl_config.h"
  [ "$(grep -cE '^#define (USE_OPENSSL|USE_WIN32_CRYPTO) ' "$b/lib/curl_config.h")" = 2 ]
  if grep -E '^#define CURL_DISABLE_(SMTP|HTTP) ' "$b/lib/curl_config.h"; then exit 1; fi
  rm -rf "$b"
}

# Stage: mariadb (Connector/C, the libmariadb/ folder of the server's source package). OpenSSL
# rather than Windows' SChannel so that TLS behaves as in the Linux build, the same library
# checking the same certificates. The password plugins that MySQL and MariaDB accounts use are
# built into the DLL; GSSAPI and PAM's dialog would need more libraries, and clear-text passwords
# are not sent at all.
stage_mariadb() {
  local b="$build_dir/mariadb" prefix="$deps/mariadb-connector-c"
  # A static libcrypto needs Winsock and the crypto API after it on the link line; CMake's own
  # list of Windows libraries comes last, so they go at its head. Korvalo's link needs the same.
  local static_openssl_system_libs="-lws2_32 -lcrypt32 -lbcrypt -lkernel32 -luser32 -lgdi32"
  static_openssl_system_libs+=" -lwinspool -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32"
  rm -rf "$b" "$prefix"
  cmake -S "$mariadb_src/libmariadb" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps/mingw-w64-x86_64.cmake" -DKORVALO_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DINSTALL_LIBDIR=lib \
    -DWITH_SSL=OPENSSL -DOPENSSL_ROOT_DIR="$deps/openssl" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
    -DCLIENT_PLUGIN_MYSQL_NATIVE_PASSWORD=STATIC -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_DIALOG=OFF -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF \
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF \
    -DCLIENT_PLUGIN_PVIO_NPIPE=STATIC -DCLIENT_PLUGIN_PVIO_SHMEM=STATIC \
    -DCMAKE_C_STANDARD_LIBRARIES="$static_openssl_system_libs"
  nice -n 19 ninja -C "$b" -j2
  cmake --install "$b"
  # Its Windows install puts the DLL beside the import library and writes no pkg-config file;
  # the DLL goes where mingw's and Qt's are, and the file lets the Linux build's
  # pkg_check_modules(libmariadb) find it unchanged.
  mkdir -p "$prefix/bin" "$prefix/lib/pkgconfig"
  mv "$prefix/lib/libmariadb.dll" "$prefix/bin/"
  local version
  version=$(sed -n 's/^#define MARIADB_PACKAGE_VERSION "\(.*\)"/\1/p' "$prefix/include/mariadb/mariadb_version.h")
  cat > "$prefix/lib/pkgconfig/libmariadb.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include/mariadb
libdir=\${prefix}/lib

Name: libmariadb
Version: $version
Description: MariaDB Connector/C for Windows (libmariadb.dll, OpenSSL built in)
Cflags: -I\${includedir}
Libs: -L\${libdir} -llibmariadb
EOF
  is_pe "$prefix/bin/libmariadb.dll" "$prefix/lib/liblibmariadb.dll.a"
  ls "$prefix/include/mariadb/mysql.h" >/dev/null
  # OpenSSL is inside the DLL: it must import no OpenSSL DLL.
  "$triple-objdump" -p "$prefix/bin/libmariadb.dll" | grep 'DLL Name'
  if "$triple-objdump" -p "$prefix/bin/libmariadb.dll" | grep -i 'DLL Name: lib\(ssl\|crypto\)'; then
    echo "libmariadb.dll needs OpenSSL DLLs" >&2
    exit 1
  fi
  rm -rf "$b"
}

# Stage: googletest, static, so that a test program needs no gtest DLL beside it under Wine.
stage_googletest() {
  local b="$build_dir/googletest" prefix="$deps/googletest"
  rm -rf "$b" "$prefix"
  cmake -S /usr/src/googletest -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$deps/mingw-w64-x86_64.cmake" -DKORVALO_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
  nice -n 19 ninja -C "$b" -j2
  cmake --install "$b"
  is_pe "$prefix/lib/libgtest.a" "$prefix/lib/libgtest_main.a" "$prefix/lib/libgmock.a"
  rm -rf "$b"
}

# Stage: qt6, Core, Gui and Widgets only. Debian's source lacks wintab.h, which only tablet input
# needs; ICU is left out because Windows normalizes text itself.
# A run stopped partway (a session's end, a reboot) leaves a configured build folder: the next
# run carries on with it instead of starting the half hour again. After changing these options,
# remove that folder.
stage_qt6() {
  local b="$build_dir/qt6" prefix="$deps/qt6"
  if [ -f "$b/build.ninja" ]; then
    echo "qt6: carrying on with the build in $b"
    cd "$b"
  else
    rm -rf "$b" "$prefix"
    mkdir -p "$b"
    cd "$b"
    "$qt_src/configure" -release -prefix "$prefix" -qt-host-path /usr -xplatform win32-g++ \
      -nomake tests -nomake examples -no-opengl -no-dbus -no-icu \
      -no-feature-sql -no-feature-network -no-feature-testlib -no-feature-tabletevent \
      -- -DCMAKE_TOOLCHAIN_FILE="$deps/mingw-w64-x86_64.cmake" -DKORVALO_WINDOWS_DEPS="$deps" \
      -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -G Ninja
  fi
  nice -n 19 ninja -j2
  cmake --install .
  is_pe "$prefix/bin/Qt6Core.dll" "$prefix/bin/Qt6Gui.dll" "$prefix/bin/Qt6Widgets.dll" \
    "$prefix/plugins/platforms/qwindows.dll" "$prefix/lib/libQt6Core.a"
  rm -rf "$b"
}

# Stage: korvalo. korvalo-transfer.exe and the tests, and korvalo.exe once Qt for Windows is in the
# cache; until then the window and the tests that drive it are left out, and the stage says so.
# Built every time (it follows the sources), into the clone, not the cache. ctest runs the test
# programs through Wine (scripts/wine-run.sh).
stage_korvalo() {
  local b="$repo/build/windows" window=ON
  if [ ! -e "$deps/stamps/qt6" ]; then
    window=OFF
    echo "korvalo: Qt for Windows is not in $deps yet: building without the window (korvalo.exe) and its tests"
  fi
  mkdir -p "$repo/build"
  local launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$repo" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DKORVALO_WINDOWS_DEPS="$deps" \
    -DKORVALO_WINDOW="$window" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$repo/scripts/wine-run.sh" \
    "${launcher[@]}" > "$b.configure.log" 2>&1 \
    || { cat "$b.configure.log" >&2; exit 1; }
  nice -n 10 cmake --build "$b" -j2
  is_pe "$b/src/cli/korvalo-transfer.exe"
  if [ "$window" = ON ]; then is_pe "$b/src/app/korvalo.exe"; fi
}

# Runs a build stage once: its stamp holds the seconds it took, its log stays in the cache.
run_stage() {
  local name=$1 stamp="$deps/stamps/$1" log="$deps/logs/$1.log" start rc
  if [ -e "$stamp" ]; then
    echo "$name: already built in $(cat "$stamp") s, reused (stamp $stamp)"
    return 0
  fi
  exec 8> "$deps/stamps/.lock-$name"
  flock -n 8 || { echo "build-windows.sh: another run is building $name" >&2; exit 1; }
  echo "$name: building, log in $log"
  start=$SECONDS
  # A subshell outside any 'if', so that set -e stops the stage at its first failing command.
  set +e
  (set -e; "stage_$name") > "$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$name: failed after $((SECONDS - start)) s; log: $log" >&2
    exit $rc
  fi
  echo "$((SECONDS - start))" > "$stamp"
  echo "$name: done in $((SECONDS - start)) s"
}

write_build_info() {
  local info="$deps/BUILD-INFO.txt" s size
  size=$(du -sh "$deps" | cut -f1)
  {
    echo "Korvalo's Windows dependencies, x86_64-w64-mingw32 ($("$triple-gcc-posix" --version | head -n1))"
    echo "path: $deps"
    echo "key: $key"
    echo "source packages: qt6-base $qt_deb, openssl $openssl_deb, curl $curl_deb, mariadb $mariadb_deb"
    echo "size: $size"
    echo "seconds per stage:"
    for s in openssl curl mariadb googletest qt6; do
      if [ -e "$deps/stamps/$s" ]; then
        echo "  $s: $(cat "$deps/stamps/$s")"
      else
        echo "  $s: not built"
      fi
    done
  } > "$info"
  cat "$info"
}

mkdir -p "$cache_root"
build_stages=()
build_korvalo=false
for s in "${stages[@]}"; do
  case $s in
    korvalo) build_korvalo=true ;;
    packages | sources) ;;
    *) build_stages+=("$s") ;;
  esac
done
# Two runs at once would build into the same folders. Korvalo's own build only reads the cache, so
# it may run while the dependencies are being built; so may curl alone, which reads only the
# finished OpenSSL and writes only its own folders (run_stage keeps two of it apart).
if { [ ${#build_stages[@]} -gt 0 ] || [ "${stages[*]}" != korvalo ]; } && [ "${stages[*]}" != curl ]; then
  exec 9> "$cache_root/.lock"
  flock -n 9 || { echo "build-windows.sh: another run holds $cache_root/.lock" >&2; exit 1; }
fi

mkdir -p "$work"
for s in "${stages[@]}"; do
  case $s in
    packages) stage_packages ;;
    sources) stage_sources ;;
  esac
done
# Installing packages alone must work before any source has been chosen.
[ ${#build_stages[@]} -gt 0 ] || $build_korvalo || [ -s "$(versions_file)" ] || exit 0
set_versions
mkdir -p "$deps/stamps" "$deps/logs"
echo "cache: $deps"
# Qt's installed qt-cmake loads the toolchain file it was built with by its full path, so that
# file must be the cache's own copy, not one in a clone that may move or go.
[ -e "$deps/mingw-w64-x86_64.cmake" ] || cp "$repo/cmake/mingw-w64-x86_64.cmake" "$deps/"

for s in "${build_stages[@]}"; do
  run_stage "$s"
done
if [ ${#build_stages[@]} -gt 0 ]; then
  write_build_info
  echo "KORVALO_WINDOWS_DEPS=$deps"
fi
if $build_korvalo; then
  echo "korvalo: cross-building into $repo/build/windows"
  start=$SECONDS
  stage_korvalo
  echo "korvalo: done in $((SECONDS - start)) s"
fi
