#!/usr/bin/env bash
# Builds Korvalo's Debian package (scripts/package.sh) and checks it with the tools a Debian
# maintainer would use: lintian (no error and no warning: a warning that has to stay is overridden
# in packaging/lintian-overrides, with its reason, and explained in the README), desktop-file-validate,
# appstreamcli, both programs' --version from the unpacked package without a display, and apt's
# dependency resolution. Ends with one "N passed, N failed" line.
#   scripts/check-package.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
started=$SECONDS

package="$("$root/scripts/package.sh" | tail -n 1)"
version="$(dpkg-deb -f "$package" Version)"
echo "Checking $package"

unpacked="$(mktemp -d "${TMPDIR:-/tmp}/korvalo-package.XXXXXX")"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"

passed=0
failed=0
# check NAME COMMAND [ARG]...: runs one check, shows its output only when it fails.
check() {
  local name=$1 output
  shift
  if output="$("$@" 2>&1)"; then
    passed=$((passed + 1))
    echo "  ok    $name"
  else
    failed=$((failed + 1))
    echo "  FAIL  $name"
    printf '%s\n' "$output" | sed 's/^/        /'
  fi
}

# The window, and korvalo-transfer wherever the sources define it.
programs=(korvalo)
[ -e "$root/src/cli/CMakeLists.txt" ] && programs+=(korvalo-transfer)

contents() {
  local missing=0 path
  local paths=(
    usr/share/applications/korvalo.desktop
    usr/share/icons/hicolor/scalable/apps/korvalo.svg
    usr/share/metainfo/example.korvalo.Korvalo.metainfo.xml
    usr/share/doc/korvalo/copyright
    usr/share/doc/korvalo/changelog.gz
    usr/share/doc/korvalo/examples/korvalo.ini
  )
  for size in 16 22 24 32 48 64 128 256; do
    paths+=("usr/share/icons/hicolor/${size}x${size}/apps/korvalo.png")
  done
  for program in "${programs[@]}"; do
    paths+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz")
  done
  if [[ " ${programs[*]} " == *" korvalo-transfer "* ]]; then
    paths+=(usr/share/doc/korvalo/examples/korvalo-transfer.service
            usr/share/doc/korvalo/examples/korvalo-transfer.timer)
  fi
  for path in "${paths[@]}"; do
    [ -e "$unpacked/$path" ] || { echo "missing: /$path"; missing=1; }
  done
  return "$missing"
}

# PROGRAM --version from the unpacked tree, with no display to lean on.
version_of() {
  local program=$1 output
  output="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$unpacked/usr/bin/$program" --version)"
  [ "$output" = "$program $version" ] || { echo "printed \"$output\", expected \"$program $version\""; return 1; }
}

# Resolves the package's dependencies against this machine's packages and apt's lists.
apt_resolves() {
  local output
  output="$(apt-get install --simulate "$package" 2>&1)" || { printf '%s\n' "$output"; return 1; }
  grep -q "^Inst korvalo " <<< "$output" || { printf '%s\n' "$output"; return 1; }
}

check "package contents" contents
check "lintian" lintian --fail-on error,warning "$package"
check "desktop-file-validate" desktop-file-validate "$unpacked/usr/share/applications/korvalo.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
for program in "${programs[@]}"; do
  check "$program --version" version_of "$program"
done
check "apt-get install --simulate" apt_resolves

echo "Package checks took $((SECONDS - started)) s."
echo "check-package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
