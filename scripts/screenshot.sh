#!/bin/sh
# Shows the real Korvalo window on a virtual X server and captures the screen into
# docs/screenshot.png (or the path given). Needs xvfb-run, xwininfo and ImageMagick's import.
#   scripts/screenshot.sh [output.png]        BUILD_DIR=... to use another build folder
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-ui}
out=$(realpath -m "${1:-$root/docs/screenshot.png}")
exe=$build/src/app/korvalo

cmake --build "$build" --target korvalo >/dev/null

# A settings file that does not exist gives the built-in defaults, so the picture shows nothing
# of the machine it was taken on.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KORVALO_SETTINGS="$scratch/none.ini"

xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    exe=$1 out=$2
    "$exe" &
    pid=$!
    # Wait until the window is mapped, then give it a moment to paint.
    tries=0
    until xwininfo -root -tree 2>/dev/null | grep -q "\"Korvalo\""; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "Korvalo window did not appear" >&2; kill "$pid"; exit 1; fi
        sleep 0.1
    done
    sleep 1
    import -window root "$out"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
' sh "$exe" "$out"

echo "wrote $out"
