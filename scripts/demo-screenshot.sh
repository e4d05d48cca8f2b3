#!/bin/sh
# Captures Korvalo's window after a product transfer on the demo shop into
# docs/demo-after-transfer.png (or the path given): starts the demo shop (scripts/demo.sh) on a
# virtual X server, presses "Bağlan" on both sides and "D2008  Stok Aktar" with xdotool, answers
# the closing box and takes the picture. Needs xvfb-run, xdotool, ImageMagick's import and the
# mariadb client (all in scripts/install-deps.sh).
#   scripts/demo-screenshot.sh [output.png]      KORVALO_BUILD_DIR=... to use another build folder
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVALO_BUILD_DIR:-$root/build/app}
out=$(realpath -m "${1:-$root/docs/demo-after-transfer.png}")

[ -f "$build/build.ninja" ] || { echo "no build in $build; run scripts/build.sh app first" >&2; exit 1; }
cmake --build "$build" --target korvalo korvalo-tds-test-server korvalo-mariadb-test-server \
    korvalo-sample-data >/dev/null
export KORVALO_BUILD_DIR="$build"

# Runs inside the demo shop: $KORVALO_SETTINGS names its settings file, $DISPLAY the virtual screen.
drive='
set -eu
out=$1
"$KORVALO_BUILD_DIR/src/app/korvalo" &
korvalo=$!
trap "kill $korvalo 2>/dev/null; wait $korvalo 2>/dev/null || true" EXIT

# The main window is captioned Korvalo, its boxes by the name of the executable, korvalo.
windows() { xdotool search --onlyvisible --name "^[Kk]orvalo\$" 2>/dev/null || true; }
# wait_for_windows N WHAT: until N windows of the program are visible (the main window, a box).
wait_for_windows() {
    tries=0
    until [ "$(windows | wc -l)" -eq "$1" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 1200 ]; then echo "$2 did not appear within two minutes" >&2; exit 1; fi
        sleep 0.1
    done
}
# click X Y: a left click at a point of the main window, in its own pixels.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.5; }

wait_for_windows 1 "the Korvalo window"
window=$(windows)
sleep 1

# Centres of the buttons at design size (src/ui/Unit1.cpp): the connection panel starts 41 px
# down, the bottom strip 53 px above the bottom of the 609 px client area.
click 291 69     # Button1, "Bağlan" next to Sql
click 699 59     # Button3, "Bağlan" next to Mysql
click 441 583    # Button4, "D2008  Stok Aktar"

wait_for_windows 2 "the closing box"
box=$(windows | grep -vx "$window")
xdotool windowfocus --sync "$box" key Return
wait_for_windows 1 "the window without its box"
sleep 1

rows=$(MYSQL_PWD=tavmek482 mariadb -h 127.0.0.1 -P 3307 -u root -N -B -e "SELECT COUNT(*) FROM velkandb.urunler")
[ "$rows" -gt 0 ] || { echo "urunler is empty: the transfer did not run" >&2; exit 1; }
echo "urunler: $rows rows"
import -window "$window" "$out"
'

xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/demo.sh" --run sh -c "$drive" sh "$out"
echo "wrote $out"
