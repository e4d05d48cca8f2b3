#!/usr/bin/env bash
# Installs what is missing, builds Korvalo and starts it.
# With a site settings file ($KORVALO_SETTINGS, else ~/.config/korvalo/korvalo.ini) Korvalo opens
# on the shop's own servers. Without one it opens on a demo shop started on this machine
# (scripts/demo.sh), which stops again when the window closes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
# Only what this script starts: the window and korvalo-transfer (which shares its libraries) now,
# the demo shop's servers further down if needed.
"$root/scripts/build.sh" app --target korvalo --target korvalo-transfer
build="$root/build/app"
exe="$build/src/app/korvalo"

# Checked after the build, so that a headless machine still ends up with a built program.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<EOF
Korvalo is built ($exe), but its window needs a display and this session has none
(\$DISPLAY and \$WAYLAND_DISPLAY are empty).
  - on a desktop: run it from a terminal of the desktop session, or set DISPLAY (e.g. DISPLAY=:0);
  - over SSH: connect with \`ssh -X\` (or -Y) and run it again;
  - on a headless machine: xvfb-run -a ./scripts/run.sh   (a virtual screen: nothing to see, but it runs);
  - to check the demo without a window: ./scripts/demo.sh --check
EOF
    exit 1
fi

# Korvalo itself says which file it reads, so this script cannot disagree with it.
settings="$("$exe" --help | sed -n 's/^Site settings are read from: //p')"
if [ -n "$settings" ] && [ -e "$settings" ]; then
    echo "Starting Korvalo with the site settings in $settings"
    exec "$exe" "$@"
fi

echo "No site settings file (${settings:-none}), so Korvalo opens on a demo shop on this machine."
echo "README.md, \"Pointing Korvalo at a real shop\", tells how to write one."
cmake --build "$build" -j "$(nproc)" --target korvalo-tds-test-server korvalo-mariadb-test-server \
    korvalo-sample-data
export KORVALO_BUILD_DIR="$build"
exec "$root/scripts/demo.sh"
