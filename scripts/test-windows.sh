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
#      the run ends with 130 and leaves its record, told as Ctrl-C; --help in Windows words;
#      settings files in UTF-8 (with and without a byte-order mark), UTF-16 LE and BE and
#      Windows-1254, each to a login with a Turkish password, under Wine's Turkish ANSI code page;
#      a driver that is not installed; FreeTDS under verify;
#   5. the installer: an older version with files of its own, silent, into a folder whose name XML
#      must escape; its task definition checked as XML and registered; an install and an uninstall
#      refused while korvalo-transfer.exe runs; the upgrade, which must leave exactly the new
#      version's files and the task; a transfer of the installed program; the uninstall, which must
#      leave no folder, task or entry.
#   6. a notice: a failing run of korvalo-transfer.exe posts one webhook notice over HTTPS (libcurl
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
# Told in the console's words: the key, not the signal that Wine turned it into.
grep -q 'Ctrl-C' "$scratch/stopped.out" && ! grep -q 'SIGINT' "$scratch/stopped.out" \
  || { cat "$scratch/stopped.out" >&2; fail "the stopped run does not say Ctrl-C"; }
echo "stopped with 130 after $(mysql_query windows_shop "SELECT COUNT(*) FROM urunler") rows; its JSON says so"

step "korvalo-transfer.exe --help speaks of Windows: Ctrl-C and Ctrl-Break, %KORVALO_SETTINGS%, %APPDATA%"
"$wine_run" "$transfer_exe" --help > "$scratch/help.out" 2>&1 || fail "--help failed"
for words in 'Ctrl-C or Ctrl-Break ends the run' '%KORVALO_SETTINGS%' '%APPDATA%\Korvalo\korvalo.ini' \
  'interrupted by Ctrl-C/Ctrl-Break'; do
  grep -qF "$words" "$scratch/help.out" || { cat "$scratch/help.out" >&2; fail "--help does not say: $words"; }
done
if grep -E 'SIGINT|SIGTERM|\$KORVALO' "$scratch/help.out"; then fail "--help speaks of Linux"; fi
echo "--help: $(grep -F 'Ctrl-C or' "$scratch/help.out" | sed 's/^ *//')"

step "settings files as Windows editors save them, on a Turkish Windows (ANSI code page 1254)"
# Wine takes the ANSI code page from the locale; Turkish: 1254, as a Turkish Windows has.
LANG=tr_TR.UTF-8 "$wine_run" "$win/tests/base/base_tests.exe" --gtest_filter='SettingsFile.*' \
  > "$scratch/settings-tests.out" 2>&1 || { cat "$scratch/settings-tests.out" >&2; fail "the settings tests failed under a Turkish Wine"; }
grep -E '^\[  (PASSED|SKIPPED) ' "$scratch/settings-tests.out"
# The whole way, to a login: an account whose password has Turkish letters, in each encoding.
mariadb -h 127.0.0.1 -P "$port_of_mariadb" -u root -p"$mysql_password" --default-character-set=utf8mb4 -e \
  "CREATE USER 'kasa'@'%' IDENTIFIED BY 'şifre'; GRANT ALL ON windows_shop.* TO 'kasa'@'%'"
sed -e "s/^password = $mysql_password\$/user = kasa\npassword = şifre/" "$scratch/windows.ini" > "$scratch/utf8.ini"
grep -q '^password = şifre$' "$scratch/utf8.ini" || fail "no Turkish password in the settings file"
utf16() { printf '\xFF\xFE'; iconv -f UTF-8 -t UTF-16LE "$1"; }
utf16be() { printf '\xFE\xFF'; iconv -f UTF-8 -t UTF-16BE "$1"; }
sed 's/$/\r/' "$scratch/utf8.ini" > "$scratch/utf8-crlf.ini"
{ printf '\xEF\xBB\xBF'; cat "$scratch/utf8-crlf.ini"; } > "$scratch/utf8-bom.ini"
utf16 "$scratch/utf8-crlf.ini" > "$scratch/utf16le.ini"
utf16be "$scratch/utf8-crlf.ini" > "$scratch/utf16be.ini"
iconv -f UTF-8 -t CP1254 "$scratch/utf8-crlf.ini" > "$scratch/ansi.ini"
for encoding in utf8 utf8-bom utf16le utf16be ansi; do
  set +e
  LANG=tr_TR.UTF-8 "$wine_run" "$transfer_exe" accounts --dry-run --quiet --settings "$(windows_path "$scratch/$encoding.ini")" \
    > "$scratch/$encoding.out" 2>&1
  status=$?
  set -e
  [ "$status" -eq 0 ] || { cat "$scratch/$encoding.out" >&2; fail "a settings file in $encoding: exit $status"; }
  if [ "$encoding" = ansi ]; then
    grep -q 'is not UTF-8: it was read as Windows-1254' "$scratch/$encoding.out" && grep -q 'Encoding: UTF-8' "$scratch/$encoding.out" \
      || { cat "$scratch/$encoding.out" >&2; fail "the ANSI file was not warned about"; }
  elif grep -q 'is not UTF-8' "$scratch/$encoding.out"; then
    cat "$scratch/$encoding.out" >&2; fail "a file in $encoding was warned about"
  fi
  echo "$encoding: logged in as kasa with the Turkish password"
done
echo "the warning: $(grep -o 'is not UTF-8.*' "$scratch/ansi.out" | head -n 1)"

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

step "the installer: an older version in a folder XML must escape, its task definition, refusals while Korvalo runs, the upgrade, the uninstall"
"$root/scripts/package-windows.sh" | sed -n 's/^windows_installer_mb/&/p'
installer="$win/korvalo-setup-$(sed -n 's/^project(Korvalo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt").exe"
# The older version shipped files that this one no longer does.
mkdir -p "$scratch/older/docs"
echo "only the older version shipped this" > "$scratch/older/libold.dll"
echo "only the older version shipped this" > "$scratch/older/docs/old-notes.txt"
"$root/scripts/package-windows.sh" --version 0.0.1 --extra "$scratch/older" --out "$scratch/korvalo-setup-0.0.1.exe" > /dev/null
# Plain Wine from here on: the installed program must find every DLL it needs beside it.
plain_wine() { WINEPREFIX="$KORVALO_WINEPREFIX" WINEDEBUG=-all wine "$@"; }
# & and ' are what XML reserves that a Windows folder's name may hold.
folder_windows="C:\\R&D\\Korvalo's"
folder="$KORVALO_WINEPREFIX/drive_c/R&D/Korvalo's"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvalo'
task_file="$KORVALO_WINEPREFIX/drive_c/windows/system32/tasks/Korvalo/Nightly products"
setup_log="$(WINEPREFIX="$KORVALO_WINEPREFIX" winepath -u "$(plain_wine cmd /c echo %TEMP% | tr -d '\r')")/korvalo-setup.log"
rm -rf "$KORVALO_WINEPREFIX/drive_c/R&D" "$setup_log" "$task_file"
display_version() { plain_wine reg query "$uninstall_key" /v DisplayVersion 2> /dev/null | sed -n 's/.*REG_SZ *\([^\r]*\).*/\1/p'; }
plain_wine "$scratch/korvalo-setup-0.0.1.exe" /S "/D=$folder_windows" || fail "the older version's silent install failed"
[ -f "$folder/libold.dll" ] && [ -f "$folder/docs/old-notes.txt" ] || fail "the older version's own files are not in $folder_windows"
[ "$(display_version)" = 0.0.1 ] || fail "the apps list does not show the older version"

# The task definition, as the installer wrote it for that folder.
task_xml="$folder/korvalo-transfer-task.xml"
xpath() { xmllint --xpath "string($1)" "$task_xml"; }
xmllint --noout "$task_xml" || fail "korvalo-transfer-task.xml is not well-formed XML"
t='/*[local-name()="Task"]'
[ "$(xpath "$t/*[local-name()='Actions']/*[local-name()='Exec']/*[local-name()='Command']")" = "\"$folder_windows\\korvalo-transfer.exe\"" ] \
  || fail "the task's command is not the installed program: $(xpath "$t//*[local-name()='Command']")"
[ "$(xpath "$t//*[local-name()='WorkingDirectory']")" = "$folder_windows" ] || fail "the task's working folder is wrong"
[ "$(xpath "$t//*[local-name()='Arguments']")" = 'products-2008 --quiet --settings "C:\ProgramData\Korvalo\korvalo.ini"' ] \
  || fail "the task's arguments are wrong: $(xpath "$t//*[local-name()='Arguments']")"
principal=$(xpath "$t/*[local-name()='Principals']/*[local-name()='Principal']/@id")
[ -n "$principal" ] && [ "$(xpath "$t/*[local-name()='Actions']/@Context")" = "$principal" ] \
  || fail "the task's actions do not run as a principal it declares"
[ "$(xpath "$t//*[local-name()='Principal']/*[local-name()='UserId']")" = S-1-5-19 ] || fail "the task does not run as LOCAL SERVICE"
[ "$(xpath "$t//*[local-name()='Principal']/*[local-name()='LogonType']")" != Password ] || fail "the task stores a password"
[ "$(xpath "$t//*[local-name()='MultipleInstancesPolicy']")" = IgnoreNew ] || fail "the task may start a second instance"
plain_wine schtasks /Create /TN 'Korvalo\Nightly products' /XML "$folder_windows\\korvalo-transfer-task.xml" \
  > /dev/null 2>&1 || fail "schtasks refused korvalo-transfer-task.xml"
[ -f "$task_file" ] || fail "schtasks registered no task"
echo "the task definition: well-formed, LOCAL SERVICE, no second instance, registered; its command: $(iconv -f UTF-16 -t UTF-8 "$task_xml" | grep -o '<Command>.*</Command>')"

# A run of the installed program that waits (for a MySQL server that never answers), so that its
# files are in use while the installer and the uninstaller are run.
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(600)' \
  > "$scratch/silent-server.out" &
pids+=("$!")
until [ -s "$scratch/silent-server.out" ]; do sleep 0.1; done
sed -e "s/^port = $port_of_mariadb\$/port = $(cat "$scratch/silent-server.out")/" "$scratch/windows.ini" > "$scratch/waits.ini"
printf '[connections]\nstall_timeout = 300\n' >> "$scratch/waits.ini"
env WINEPREFIX="$KORVALO_WINEPREFIX" WINEDEBUG=-all wine "$folder_windows\\korvalo-transfer.exe" accounts \
  --settings "$(windows_path "$scratch/waits.ini")" > "$scratch/waits.out" 2>&1 &
waiting=$!
sleep 3
kill -0 "$waiting" 2> /dev/null || { cat "$scratch/waits.out" >&2; fail "the waiting run ended at once"; }
set +e
plain_wine "$installer" /S
status=$?
set -e
[ "$status" -eq 2 ] || fail "a silent install over a running korvalo-transfer.exe ended with $status, not 2"
grep -q 'korvalo-transfer.exe' "$setup_log" && grep -q 'nothing was changed' "$setup_log" \
  || { cat "$setup_log" >&2; fail "the refused install left no line in $setup_log"; }
[ -f "$folder/libold.dll" ] && [ "$(display_version)" = 0.0.1 ] || fail "the refused install changed the installed version"
echo "install over a running program: exit 2, and in its log: $(grep -a 'nothing was changed' "$setup_log" | tail -n 1 | tr -d '\r')"
# The uninstaller, in place (_?=) so that its exit code is its own, refuses too.
set +e
plain_wine "$folder_windows\\uninstall.exe" /S "_?=$folder_windows"
status=$?
set -e
[ "$status" -eq 2 ] && [ -f "$folder/korvalo-transfer.exe" ] || fail "an uninstall while korvalo-transfer.exe ran ended with $status and left: $(ls "$folder")"
kill -INT "$waiting"
wait "$waiting" || true
echo "uninstall while it runs: exit 2, nothing removed"

# The upgrade leaves exactly the new version's files, keeps the registered task, and shows the new version.
plain_wine "$installer" /S || { cat "$setup_log" >&2; fail "the silent upgrade failed"; }
(cd "$win/package/Korvalo" && find . -type f | sed 's|^\./||'
  for t in "$root"/packaging/windows/*-task.xml.in; do basename "$t" .in; done
  echo uninstall.exe) | sort > "$scratch/expected-files"
(cd "$folder" && find . -type f | sed 's|^\./||' | sort) > "$scratch/installed-files"
diff "$scratch/expected-files" "$scratch/installed-files" >&2 || fail "after the upgrade the folder does not hold exactly the new version's files"
[ ! -e "$folder/docs" ] || fail "the upgrade left the older version's folder docs"
[ "$(display_version)" = "$(sed -n 's/^project(Korvalo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] || fail "the apps list does not show the new version"
[ -f "$task_file" ] || fail "the upgrade removed the registered task"
echo "upgraded from 0.0.1: exactly the new version's $(wc -l < "$scratch/installed-files") files; the registered task stays"

# The window, with Qt's platform plugin, and its entry in the Start menu (for every user).
start_menu_entry="$KORVALO_WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvalo.lnk"
if [ -f "$win/src/app/korvalo.exe" ]; then
  for f in korvalo.exe Qt6Widgets.dll platforms/qwindows.dll korvalo.ico; do
    [ -f "$folder/$f" ] || fail "the installer did not put $f in $folder_windows"
  done
  [ -f "$start_menu_entry" ] || fail "the installer made no Start menu entry for the window"
  # A Windows GUI program still answers --version on the console it was started from.
  [ "$(plain_wine "$folder_windows\\korvalo.exe" --version | tr -d '\r')" = "korvalo $(sed -n 's/^project(Korvalo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" ] \
    || fail "the installed korvalo.exe does not start"
fi
mysql_query windows_shop "TRUNCATE TABLE urunler"
plain_wine "$folder_windows\\korvalo-transfer.exe" products-2008 --quiet \
  --settings "$(windows_path "$scratch/windows.ini")" > "$scratch/installed.out" 2>&1 \
  || { cat "$scratch/installed.out" >&2; fail "the installed korvalo-transfer.exe failed"; }
mysql_query windows_shop "SELECT $columns FROM urunler ORDER BY 1" > "$scratch/installed.tsv"
cmp -s "$scratch/linux_shop.tsv" "$scratch/installed.tsv" || fail "the installed program's table differs from the Linux build's"

# The uninstaller runs from a copy of itself and returns at once; its work is awaited.
plain_wine "$folder_windows\\uninstall.exe" /S
for _ in $(seq 1 150); do
  [ -e "$folder" ] || break
  sleep 0.2
done
[ ! -e "$folder" ] || { ls -laR "$folder" >&2; fail "the uninstaller left $folder_windows behind"; }
if plain_wine reg query "$uninstall_key" > /dev/null 2>&1; then fail "the uninstaller left its key in the apps list"; fi
[ ! -e "$start_menu_entry" ] || fail "the uninstaller left the Start menu entry"
[ ! -e "$task_file" ] || fail "the uninstaller left the registered task"
echo "installed, upgraded, wrote the Linux build's table again, uninstalled with its task and without a trace"

step "all passed"
