#!/bin/sh
# Captures the merge preview on the demo shop into docs/merge-preview.png (or the path given):
# starts the demo shop (scripts/demo.sh) on a virtual X server, fills urunler by a merge from
# korvalo-transfer, changes some of its rows as a shop's own staff would (prices, names, products
# taken off and put on by hand), then opens the window in merge mode, presses "Bağlan" on both
# sides and "D2008  Stok Aktar" with xdotool, and takes the picture of the plan it shows. Nothing
# is written: the dialog is left with "Vazgeç". Needs xvfb-run, xdotool, ImageMagick's import and
# the mariadb client (all in scripts/install-deps.sh).
#   scripts/merge-preview-screenshot.sh [output.png]   KORVALO_BUILD_DIR=... to use another build folder
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVALO_BUILD_DIR:-$root/build/app}
out=$(realpath -m "${1:-$root/docs/merge-preview.png}")

[ -f "$build/build.ninja" ] || { echo "no build in $build; run scripts/build.sh app first" >&2; exit 1; }
cmake --build "$build" --target korvalo korvalo-transfer korvalo-tds-test-server korvalo-mariadb-test-server \
    korvalo-sample-data >/dev/null
export KORVALO_BUILD_DIR="$build"

# Runs inside the demo shop: $KORVALO_SETTINGS names its settings file, $DISPLAY the virtual screen.
drive='
set -eu
out=$1
settings=$(dirname "$KORVALO_SETTINGS")/merge.ini
(umask 077; cp "$KORVALO_SETTINGS" "$settings"; printf "[transfer]\nmode = merge\n" >> "$settings")
export KORVALO_SETTINGS="$settings"
sql() { MYSQL_PWD=tavmek482 mariadb -h 127.0.0.1 -P 3307 -u root -N -B velkandb -e "$1"; }

"$KORVALO_BUILD_DIR/src/cli/korvalo-transfer" products-2008 --quiet
# What the shop did by hand since: prices and names changed, products taken off, its own put on.
sql "UPDATE urunler SET satis_fiyati_1 = satis_fiyati_1 + 2.5 WHERE id % 97 = 0"
sql "UPDATE urunler SET urun_adi = CONCAT(urun_adi, \" (kampanya)\") WHERE id % 401 = 0"
sql "DELETE FROM urunler WHERE id % 503 = 0"
sql "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES
     (1, \"WEB-0001\", \"WEB-0001\", \"Hediye paketi\", \"ADET\"),
     (1, \"WEB-0002\", \"WEB-0002\", \"Kargo bedeli\", \"ADET\"),
     (1, \"WEB-0003\", \"WEB-0003\", \"Kupon\", \"ADET\")"

"$KORVALO_BUILD_DIR/src/app/korvalo" &
korvalo=$!
trap "kill $korvalo 2>/dev/null; wait $korvalo 2>/dev/null || true" EXIT

windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; }
# wait_for PATTERN WHAT: until a window of the program whose title matches is visible.
wait_for() {
    tries=0
    until [ -n "$(windows "$1")" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 1200 ]; then echo "$2 did not appear within two minutes" >&2; exit 1; fi
        sleep 0.1
    done
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.5; }

wait_for "^Korvalo\$" "the Korvalo window"
window=$(windows "^Korvalo\$")
sleep 1
# Centres of the buttons at design size (src/ui/Unit1.cpp), as scripts/demo-screenshot.sh.
click 291 69     # Button1, "Bağlan" next to Sql
click 699 59     # Button3, "Bağlan" next to Mysql
click 441 583    # Button4, "D2008  Stok Aktar"

wait_for "^Birleştirme önizlemesi" "the merge preview"
dialog=$(windows "^Birleştirme önizlemesi")
sleep 1
import -window "$dialog" "$out"
xdotool windowfocus --sync "$dialog" key Escape
echo "urunler: $(sql "SELECT COUNT(*) FROM urunler") rows, unchanged by the preview"
'

xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/demo.sh" --run sh -c "$drive" sh "$out"
echo "wrote $out"
