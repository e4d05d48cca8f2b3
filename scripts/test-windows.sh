#!/usr/bin/env bash
# Tests the Windows build (scripts/build-windows.sh makes it in build/windows) under Wine:
#   1. every Windows test program, through ctest (each runs under scripts/wine-run.sh); the ones
#      that need MariaDB attach to the one started here (tests/support/MariaDbServer_windows.cpp);
#   2. the window: the demo's check (tests/demo/DemoCheck.cpp) under Wine on a virtual X screen,
#      against the demo shop of scripts/demo.sh: both "Bağlan", "D2008  Stok Aktar", 5000 / 5000,
#      "İşlem tamamlandı!"; it leaves a picture of the window in build/windows/demo-under-wine.png
#      (docs/windows.png is one);
#   3. korvalo-transfer.exe against the servers the Linux tests use, started here as Linux programs:
#      the TDS test server serving the sample point-of-sale data, reached through Wine's ODBC
#      (odbc32 -> this machine's unixODBC -> FreeTDS), and a private MariaDB. The Linux build and
#      the Windows build each transfer the products into a database of their own; the two tables
#      must hold the same bytes. Prints both speeds and windows_product_transfer_ratio (rows per
#      second under Wine / on Linux, each as the program measures its run);
#   4. Ctrl-C (SIGINT to the Wine process, which Wine hands to the program as a console Ctrl-C):
#      the run ends with 130 and leaves its record; a driver that is not installed; FreeTDS under
#      verify; the installer, silent, with a transfer of the installed program and the uninstaller;
#   5. a notice: a failing run of korvalo-transfer.exe posts one webhook notice over HTTPS (libcurl
#      with the cross-built OpenSSL) to the tests' own server (tests/notify/notice_servers.py),
#      whose certificate the step makes.
#   scripts/test-windows.sh [--products N]      (default 100000)
#   KORVALO_HOST_BUILD  a Linux build folder with the servers and korvalo-transfer (default
#                       build/windows-host, built here without the window when missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
products=100000
while [ $# -gt 0 ]; do
  case "$1" in
    --products) products=$2; shift 2 ;;
    *) echo "test-windows.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
step() { echo "== test-windows.sh: $*"; }
fail() { echo "test-windows.sh: FAILED: $*" >&2; exit 1; }

win="$root/build/windows"
host="${KORVALO_HOST_BUILD:-$root/build/windows-host}"
wine_run="$root/scripts/wine-run.sh"
transfer_exe="$win/src/cli/korvalo-transfer.exe"
[ -f "$transfer_exe" ] || fail "$transfer_exe is missing: run scripts/build-windows.sh first"

host_targets=(korvalo-transfer korvalo-tds-test-server korvalo-mariadb-test-server korvalo-sample-data)
demo_exe="$win/tests/demo/demo_check.exe"
if [ ! -x "$host/tools/korvalo-sample-data" ] || [ ! -x "$host/src/cli/korvalo-transfer" ]; then
  step "building the Linux servers and korvalo-transfer into $host"
  launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  args=()
  for t in "${host_targets[@]}"; do args+=(--target "$t"); done
  nice -n 10 "$root/scripts/build.sh" "$(basename "$host")" "${args[@]}" -DKORVALO_WINDOW=OFF "${launcher[@]}"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvalo-windows-test.XXXXXX")"
pids=()
cleanup() {
  local status=$? i
  trap - EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2> /dev/null || true
    wait "${pids[i]}" 2> /dev/null || true
  done
  WINEPREFIX="$KORVALO_WINEPREFIX" wineserver -k 2> /dev/null || true
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
# One Wine server for every run, as Windows is there before a program starts: the runs compare
# the programs, not Wine's start-up.
export KORVALO_WINEPREFIX="${KORVALO_WINEPREFIX:-/var/cache/korvalo/wine}"
"$wine_run" cmd /c exit > /dev/null 2>&1  # makes the prefix on first use
WINEPREFIX="$KORVALO_WINEPREFIX" wineserver -k 2> /dev/null || true
WINEPREFIX="$KORVALO_WINEPREFIX" wineserver -p
# Wine's own services start with the first program and live as long as the server; started here,
# they hold no test's output open, which would keep ctest waiting for it to end.
"$wine_run" cmd /c exit > /dev/null 2>&1

# Starts a server whose first line of output is its port, and waits for that line.
#   serve NAME COMMAND [ARG]...   (sets port_of_NAME)
serve() {
  local name=$1 waited=0
  shift
  "$@" > "$scratch/$name.out" 2> "$scratch/$name.log" &
  pids+=("$!")
  until [ -s "$scratch/$name.out" ]; do
    kill -0 "${pids[-1]}" 2> /dev/null || { cat "$scratch/$name.log" >&2; fail "the $name did not start"; }
    waited=$((waited + 1))
    [ $waited -lt 1200 ] || fail "the $name did not start within two minutes"
    sleep 0.1
  done
  printf -v "port_of_$name" '%s' "$(head -n 1 "$scratch/$name.out")"
}

step "starting MariaDB and the TDS test server with $products products"
mysql_password=windows-test
sql_password=Windows-Test-2008
serve mariadb "$host/tests/support/korvalo-mariadb-test-server" --root-password "$mysql_password" \
  --database linux_shop --reference-targets --database windows_shop --reference-targets --fast
"$host/tools/korvalo-sample-data" --seed 2008 --products "$products" --accounts 100 --out "$scratch/shop.fixture" \
  > "$scratch/sample-data.log" 2>&1 || { cat "$scratch/sample-data.log" >&2; fail "no sample data"; }
serve tds "$host/tests/tds/korvalo-tds-test-server" --fixture "$scratch/shop.fixture" --user sa --password "$sql_password"

# FreeTDS by name, for both: unixODBC reads this file in the Linux program and, under Wine, in the
# Windows one, whose odbc32 hands its calls to unixODBC.
printf '[FreeTDS]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n' > "$scratch/odbcinst.ini"
export ODBCSYSINI="$scratch"
# The Windows program gets its paths as Windows writes them.
windows_path() { WINEPREFIX="$KORVALO_WINEPREFIX" winepath -w "$1" 2> /dev/null; }
write_settings() { # FILE DATABASE RUNS
  (
    umask 077
    cat > "$1" <<EOF
[connections]
lan_address = 127.0.0.1
[sqlserver]
server = 127.0.0.1,$port_of_tds
password = $sql_password
odbc_driver = FreeTDS
[mysql]
server = 127.0.0.1
port = $port_of_mariadb
database = $2
password = $mysql_password
[text]
ansi_code_page = 1254
[log]
runs = $3
EOF
  )
}
step "running the Windows test programs under Wine"
(
  cd "$win"
  KORVALO_TEST_MARIADB_PORT=$port_of_mariadb KORVALO_TEST_MARIADB_ROOT_PASSWORD=$mysql_password \
    ctest --output-on-failure -j2
) || fail "a Windows test program failed"

if [ -f "$demo_exe" ]; then
  step "the window under Wine on a virtual screen: the demo's check"
  picture="$win/demo-under-wine.png"
  rm -f "$picture"
  # The demo shop's servers are the Linux build's; the settings file it writes names them. Wine
  # hands no QT_* variable to a Windows program, so the platform is named on the command line;
  # Qt's own FreeType engine draws the text, since Wine's GDI leaves the entry boxes' text undrawn
  # when the design font Tahoma has to be stood in for.
  KORVALO_BUILD_DIR="$host" "$root/scripts/demo.sh" --run \
    xvfb-run -a -s "-screen 0 1024x768x24" \
    env KORVALO_DEMO_SCREENSHOT="$(windows_path "$picture")" \
    "$wine_run" "$demo_exe" -platform windows:fontengine=freetype > "$scratch/demo.out" 2>&1 \
    || { cat "$scratch/demo.out" >&2; fail "the demo's check of the window failed under Wine"; }
  grep -q 'Qt platform: windows' "$scratch/demo.out" || { cat "$scratch/demo.out" >&2; fail "the demo's check did not run on Qt's windows platform"; }
  grep -E '^\[  (PASSED|SKIPPED) |^urunler:' "$scratch/demo.out"
  [ -s "$picture" ] || fail "the demo's check left no picture"
  echo "picture of the window: $picture"
else
  echo "the window is not built (no Qt for Windows in the cache): its check is left out"
fi

write_settings "$scratch/linux.ini" linux_shop "$scratch/linux-runs.jsonl"
write_settings "$scratch/windows.ini" windows_shop "$(windows_path "$scratch/windows-runs.jsonl")"

# Seconds with a fraction, from bash's clock.
now() { date +%s.%N; }

step "korvalo-transfer (Linux) products-2008 into linux_shop"
start=$(now)
"$host/src/cli/korvalo-transfer" products-2008 --settings "$scratch/linux.ini" --quiet \
  --json "$scratch/linux.json" > "$scratch/linux.out" 2>&1 || { cat "$scratch/linux.out" >&2; fail "the Linux run failed"; }
linux_seconds=$(echo "$(now) - $start" | bc)

step "korvalo-transfer.exe (Windows, under Wine) products-2008 into windows_shop"
# A Windows program's start under Wine, once Wine is warm, for the record.
"$wine_run" "$transfer_exe" --version > /dev/null 2>&1
start=$(now)
"$wine_run" "$transfer_exe" --version > /dev/null 2>&1
wine_startup=$(echo "$(now) - $start" | bc)
start=$(now)
"$wine_run" "$transfer_exe" products-2008 --settings "$(windows_path "$scratch/windows.ini")" --quiet \
  --json "$(windows_path "$scratch/windows.json")" > "$scratch/windows.out" 2>&1 \
  || { cat "$scratch/windows.out" >&2; fail "the Windows run failed"; }
windows_seconds=$(echo "$(now) - $start" | bc)

mysql_query() { # DATABASE SQL
  mariadb -h 127.0.0.1 -P "$port_of_mariadb" -u root -p"$mysql_password" --batch --raw --skip-column-names "$1" -e "$2"
}
step "comparing the two tables"
# Every column but created_at, which the server stamps with the time of each insert.
columns=$(mysql_query linux_shop "SELECT GROUP_CONCAT(CONCAT('\`', COLUMN_NAME, '\`') ORDER BY ORDINAL_POSITION)
  FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'linux_shop' AND TABLE_NAME = 'urunler' AND COLUMN_NAME <> 'created_at'")
for db in linux_shop windows_shop; do
  mysql_query "$db" "SELECT $columns FROM urunler ORDER BY 1" > "$scratch/$db.tsv"
done
rows=$(wc -l < "$scratch/linux_shop.tsv")
# The rules skip products without a code or a name, and keep one of each code.
[ "$rows" -gt $((products * 9 / 10)) ] || fail "the Linux run wrote only $rows rows of $products products"
cmp -s "$scratch/linux_shop.tsv" "$scratch/windows_shop.tsv" \
  || { diff "$scratch/linux_shop.tsv" "$scratch/windows_shop.tsv" | head -n 20 >&2; fail "the tables differ"; }
echo "the same $rows rows, byte for byte (sha256 of every column but created_at: $(sha256sum < "$scratch/windows_shop.tsv" | cut -c1-16))"
grep -q '"result":"done"' "$scratch/windows.json" || fail "the Windows run's JSON does not say done"
[ -s "$scratch/windows-runs.jsonl" ] || fail "the Windows run left no line in its history"

# The rates are the programs' own (the JSON's seconds: from the first login to the end of the run);
# the whole process, start included, is timed beside them.
run_seconds() { sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$1"; }
linux_rate=$(echo "$products / $(run_seconds "$scratch/linux.json")" | bc)
windows_rate=$(echo "$products / $(run_seconds "$scratch/windows.json")" | bc)
echo "linux_product_transfer_rows_per_second: $linux_rate (the process: $linux_seconds s)"
echo "windows_product_transfer_rows_per_second: $windows_rate (the process under Wine: $windows_seconds s; a program's start under Wine takes $wine_startup s)"
echo "windows_product_transfer_ratio: $(echo "scale=2; $windows_rate / $linux_rate" | bc)"

step "Ctrl-C ends a run under Wine with 130 and its record"
mysql_query windows_shop "TRUNCATE TABLE urunler"
"$wine_run" "$transfer_exe" products-2008 --mode rows --settings "$(windows_path "$scratch/windows.ini")" \
  --json "$(windows_path "$scratch/stopped.json")" > "$scratch/stopped.out" 2>&1 &
run=$!
# Once rows arrive the run is under way.
for _ in $(seq 1 600); do
  [ "$(mysql_query windows_shop "SELECT COUNT(*) FROM urunler")" -gt 0 ] && break
  sleep 0.1
done
kill -INT "$run"
set +e
wait "$run"
status=$?
set -e
[ "$status" -eq 130 ] || { cat "$scratch/stopped.out" >&2; fail "the stopped run ended with $status, not 130"; }
grep -q '"result":"stopped"' "$scratch/stopped.json" || { cat "$scratch/stopped.json" >&2; fail "the stopped run's JSON does not say stopped"; }
echo "stopped with 130 after $(mysql_query windows_shop "SELECT COUNT(*) FROM urunler") rows; its JSON says so"

step "a driver that is not installed is named with the installed ones (SQLDrivers through Wine)"
sed 's/^odbc_driver = FreeTDS$/odbc_driver = ODBC Driver 18 for SQL Server/' "$scratch/windows.ini" > "$scratch/missing.ini"
set +e
"$wine_run" "$transfer_exe" products-2008 --settings "$(windows_path "$scratch/missing.ini")" > "$scratch/missing.out" 2>&1
status=$?
set -e
[ "$status" -eq 4 ] || { cat "$scratch/missing.out" >&2; fail "a missing driver ended the run with $status, not 4"; }
grep -q "odbc_driver = ODBC Driver 18 for SQL Server is not installed on this computer. Installed ODBC drivers: FreeTDS." \
  "$scratch/missing.out" || { cat "$scratch/missing.out" >&2; fail "the missing driver's message does not list FreeTDS"; }
echo "exit 4: $(grep -o 'is not installed.*FreeTDS\.' "$scratch/missing.out")"

step "FreeTDS under verify is refused on Windows, where it could not be given the certificate authorities"
sed 's/^odbc_driver = FreeTDS$/&\nencryption = verify/' "$scratch/windows.ini" > "$scratch/verify.ini"
set +e
"$wine_run" "$transfer_exe" products-2008 --settings "$(windows_path "$scratch/verify.ini")" > "$scratch/verify.out" 2>&1
status=$?
set -e
[ "$status" -eq 4 ] && grep -q "encryption = verify cannot be used with FreeTDS on this computer" "$scratch/verify.out" \
  || { cat "$scratch/verify.out" >&2; fail "FreeTDS under verify was not refused (exit $status)"; }
echo "exit 4, before any connection"

step "a failing run of korvalo-transfer.exe sends one webhook notice over verified HTTPS"
(
  cd "$scratch"
  umask 077
  printf '%s\n' '[req]' 'distinguished_name = subject' 'prompt = no' '[subject]' 'CN = unused' \
    '[authority]' 'basicConstraints = critical, CA:TRUE' 'keyUsage = critical, keyCertSign, cRLSign' \
    '[server]' 'subjectAltName = IP:127.0.0.1, DNS:localhost' 'extendedKeyUsage = serverAuth' > notice-ca.cnf
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -config notice-ca.cnf \
    -extensions authority -subj /CN=notice-ca -days 2 -keyout notice-ca.key -out notice-ca.pem 2> /dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -config notice-ca.cnf \
    -subj /CN=127.0.0.1 -keyout notice.key -out notice.csr 2> /dev/null
  openssl x509 -req -in notice.csr -CA notice-ca.pem -CAkey notice-ca.key -CAcreateserial -days 2 \
    -extfile notice-ca.cnf -extensions server -out notice.pem 2> /dev/null
) || fail "no certificate for the notice server"
/usr/bin/python3 "$root/tests/notify/notice_servers.py" "$scratch/notice.pem" "$scratch/notice.key" user password \
  "$scratch/notices.jsonl" "$scratch/notice-ports" > "$scratch/notice-servers.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 200); do [ -s "$scratch/notice-ports" ] && break; sleep 0.1; done
[ -s "$scratch/notice-ports" ] || { cat "$scratch/notice-servers.log" >&2; fail "the notice server did not start"; }
https_port=$(cut -d' ' -f2 "$scratch/notice-ports")
# The SQL Server login fails (nothing listens on port 1): cannot_connect, exit 4, and a notice.
sed "s/^server = 127.0.0.1,$port_of_tds\$/server = 127.0.0.1,1/" "$scratch/windows.ini" > "$scratch/notice.ini"
printf '[notify]\nwebhook_url = https://127.0.0.1:%s/hook/windows\ntls_ca = %s\n' "$https_port" \
  "$(windows_path "$scratch/notice-ca.pem")" >> "$scratch/notice.ini"
set +e
"$wine_run" "$transfer_exe" products-2008 --quiet --settings "$(windows_path "$scratch/notice.ini")" > "$scratch/notice.out" 2>&1
status=$?
set -e
[ "$status" -eq 4 ] || { cat "$scratch/notice.out" >&2; fail "the failing run ended with $status, not 4"; }
if grep -q 'not sent' "$scratch/notice.out"; then cat "$scratch/notice.out" >&2; fail "the notice was not sent"; fi
[ "$(grep -c '"path": "/hook/windows"' "$scratch/notices.jsonl" 2> /dev/null)" = 1 ] \
  || { cat "$scratch/notices.jsonl" "$scratch/notice.out" >&2; fail "the webhook did not get exactly one notice"; }
grep -q 'products-2008 failed' "$scratch/notices.jsonl" && grep -q 'cannot_connect' "$scratch/notices.jsonl" \
  || { cat "$scratch/notices.jsonl" >&2; fail "the notice does not say what failed"; }
echo "one notice, sent over HTTPS and checked against the step's own CA"

step "the installer: /S installs, the installed korvalo-transfer.exe runs a transfer, the uninstaller removes it"
"$root/scripts/package-windows.sh" | sed -n 's/^windows_installer_mb/&/p'
installer=$(ls "$win"/korvalo-setup-*.exe)
# Plain Wine from here on: the installed program must find every DLL it needs beside it.
plain_wine() { WINEPREFIX="$KORVALO_WINEPREFIX" WINEDEBUG=-all wine "$@"; }
program_files="$KORVALO_WINEPREFIX/drive_c/Program Files/Korvalo"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvalo'
plain_wine "$installer" /S || fail "the silent install failed"
installed_files=(korvalo-transfer.exe libmariadb.dll korvalo.ini.example README.txt korvalo-transfer-task.xml uninstall.exe)
# The window, with Qt's platform plugin, and its entry in the Start menu (for every user).
start_menu_entry="$KORVALO_WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvalo.lnk"
[ -f "$win/src/app/korvalo.exe" ] && installed_files+=(korvalo.exe Qt6Widgets.dll platforms/qwindows.dll korvalo.ico)
for f in "${installed_files[@]}"; do
  [ -f "$program_files/$f" ] || fail "the installer did not put $f in Program Files\\Korvalo"
done
if [ -f "$win/src/app/korvalo.exe" ]; then
  [ -f "$start_menu_entry" ] || fail "the installer made no Start menu entry for the window"
  # A Windows GUI program still answers --version on the console it was started from.
  [ "$(plain_wine 'C:\Program Files\Korvalo\korvalo.exe' --version | tr -d '\r')" = "korvalo $(sed -n 's/^project(Korvalo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] \
    || fail "the installed korvalo.exe does not start"
fi
plain_wine reg query "$uninstall_key" /v UninstallString > /dev/null 2>&1 || fail "the apps list has no Korvalo"
mysql_query windows_shop "TRUNCATE TABLE urunler"
plain_wine 'C:\Program Files\Korvalo\korvalo-transfer.exe' products-2008 --quiet \
  --settings "$(windows_path "$scratch/windows.ini")" > "$scratch/installed.out" 2>&1 \
  || { cat "$scratch/installed.out" >&2; fail "the installed korvalo-transfer.exe failed"; }
mysql_query windows_shop "SELECT $columns FROM urunler ORDER BY 1" > "$scratch/installed.tsv"
cmp -s "$scratch/linux_shop.tsv" "$scratch/installed.tsv" || fail "the installed program's table differs from the Linux build's"
# The nightly task's definition is one Task Scheduler takes.
plain_wine schtasks /Create /TN 'Korvalo\Nightly products' /XML 'C:\Program Files\Korvalo\korvalo-transfer-task.xml' \
  > /dev/null 2>&1 || fail "schtasks refused korvalo-transfer-task.xml"
plain_wine schtasks /Delete /TN 'Korvalo\Nightly products' /F > /dev/null 2>&1
# The uninstaller runs from a copy of itself and returns at once; its work is awaited.
plain_wine 'C:\Program Files\Korvalo\uninstall.exe' /S
for _ in $(seq 1 150); do
  [ -e "$program_files" ] || break
  sleep 0.2
done
[ ! -e "$program_files" ] || { ls -la "$program_files" >&2; fail "the uninstaller left Program Files\\Korvalo behind"; }
if plain_wine reg query "$uninstall_key" > /dev/null 2>&1; then fail "the uninstaller left its key in the apps list"; fi
[ ! -e "$start_menu_entry" ] || fail "the uninstaller left the Start menu entry"
echo "installed, wrote the Linux build's table again, uninstalled without a trace"

step "all passed"
