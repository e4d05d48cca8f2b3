#!/usr/bin/env bash
# A demo shop on this machine, and Korvalo opened on it:
#   - the TDS test server on 127.0.0.1:1433 in place of SQL Server, serving generated
#     point-of-sale data (databases dorvika2008 and dorvikaweb), login "sa";
#   - a private MariaDB on 127.0.0.1:3307, root password "tavmek482", database velkandb with
#     empty urunler and cari_kart tables;
#   - a settings file for both, so that the window's connection panel connects as it stands, and a
#     run history of the demo's own (never the user's ~/.local/state/korvalo/runs.jsonl).
# When the window closes (or on Ctrl-C) both servers stop and every temporary folder is removed.
#
#   scripts/demo.sh                      opens the window (needs a display)
#   scripts/demo.sh --check              headless: both "Bağlan" buttons and a product transfer,
#                                        then checks that urunler has rows (what CI runs)
#   scripts/demo.sh --run CMD [ARG]...   runs CMD against the demo shop instead of the window;
#                                        it finds the settings file in $KORVALO_SETTINGS, e.g.
#                                        scripts/demo.sh --run build/app/src/cli/korvalo-transfer products-2008
#
# KORVALO_BUILD_DIR names the build folder (default build/app, where scripts/run.sh builds).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVALO_BUILD_DIR:-$root/build/app}"

# The connection panel's default entries point here; changing one means changing the other.
readonly sql_port=1433
readonly mysql_port=3307
readonly mysql_root_password=tavmek482
readonly mysql_database=velkandb
# A throwaway login of a throwaway server; it only ever lives in the demo's own settings file.
readonly sql_user=sa
readonly sql_password=Demo-Dorvika-2008
readonly odbc_driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so
# A fixed seed keeps the demo data, and so what the README shows, the same on every machine.
readonly data_seed=2008

usage() {
    sed -n '2,18s/^# \{0,1\}//p' "$0"
}

mode=window
run_command=()
case "${1:-}" in
    "") ;;
    --check) mode=check; shift ;;
    --run)
        mode=run
        shift
        [ $# -gt 0 ] || { echo "demo.sh: --run needs a command" >&2; exit 2; }
        run_command=("$@")
        ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
esac

fail() {
    echo "demo.sh: $*" >&2
    exit 1
}

korvalo_exe="$build/src/app/korvalo"
tds_exe="$build/tests/tds/korvalo-tds-test-server"
mariadb_exe="$build/tests/support/korvalo-mariadb-test-server"
sample_data_exe="$build/tools/korvalo-sample-data"
check_exe="$build/tests/demo/demo_check"

needed=("$tds_exe" "$mariadb_exe" "$sample_data_exe")
case "$mode" in
    window) needed+=("$korvalo_exe") ;;
    check) needed+=("$check_exe") ;;
esac
for exe in "${needed[@]}"; do
    [ -x "$exe" ] || fail "$exe is missing; build first (scripts/build.sh app), or set KORVALO_BUILD_DIR to your build folder."
done

# Asked before anything starts, so that a headless machine gets advice rather than a Qt abort.
if [ "$mode" = window ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] \
    && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    cat >&2 <<'EOF'
Korvalo's window needs a display, and this session has none ($DISPLAY and $WAYLAND_DISPLAY are empty).
  - on a desktop: run it from a terminal of the desktop session, or set DISPLAY (e.g. DISPLAY=:0);
  - over SSH: connect with `ssh -X` (or -Y) and run it again;
  - on a headless machine: xvfb-run -a ./scripts/run.sh   (a virtual screen: nothing to see, but it runs);
  - to check the demo without a window: ./scripts/demo.sh --check
EOF
    exit 1
fi

# Who holds a port, for the message; ss is not on every machine.
port_holder() {
    command -v ss > /dev/null || return 0
    ss -ltnpH "sport = :$1" 2> /dev/null | sed -n 's/.*users:((\("[^"]*"\),pid=\([0-9]*\).*/ (held by \1, pid \2)/p' | head -n 1
}

port_taken() {
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null
}

taken=()
port_taken "$sql_port" && taken+=("$sql_port for the SQL Server stand-in$(port_holder "$sql_port")")
port_taken "$mysql_port" && taken+=("$mysql_port for MariaDB$(port_holder "$mysql_port")")
if [ ${#taken[@]} -gt 0 ]; then
    {
        echo "demo.sh: the demo shop needs these ports on 127.0.0.1, but something already listens on them:"
        printf '  - %s\n' "${taken[@]}"
        echo "Stop what uses them (a SQL Server, MariaDB or MySQL service, or an earlier demo) and run this again."
        echo "The window's default entries name these ports, which is why the demo does not move elsewhere."
    } >&2
    exit 1
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvalo-demo.XXXXXX")"
pids=()

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    # Newest first: the window lets go of its connections before the servers go away.
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2> /dev/null || true
        wait "${pids[i]}" 2> /dev/null || true
    done
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a server in the background; its first stdout line will be its port.
#   launch NAME COMMAND [ARG]...
declare -A server_pid=()
launch() {
    local name=$1
    shift
    "$@" > "$scratch/$name.out" 2> "$scratch/$name.log" &
    server_pid[$name]=$!
    pids+=("$!")
}

# Waits until a launched server reports the port it listens on.
#   await NAME PORT
await() {
    local name=$1 port=$2 pid=${server_pid[$1]} waited=0
    until [ -s "$scratch/$name.out" ]; do
        if ! kill -0 "$pid" 2> /dev/null; then
            echo "demo.sh: the $name did not start:" >&2
            sed 's/^/  /' "$scratch/$name.log" >&2
            if port_taken "$port"; then
                echo "demo.sh: port $port on 127.0.0.1 is taken$(port_holder "$port"); stop what uses it and run this again." >&2
            fi
            exit 1
        fi
        waited=$((waited + 1))
        [ "$waited" -le 1200 ] || fail "the $name did not report its port within two minutes."
        sleep 0.1
    done
    local reported
    reported="$(head -n 1 "$scratch/$name.out")"
    [ "$reported" = "$port" ] || fail "the $name listens on port $reported instead of $port."
}

echo "Starting the demo shop: SQL Server stand-in on 127.0.0.1:$sql_port, MariaDB on 127.0.0.1:$mysql_port ..."

# MariaDB takes longest to come up, so it starts first and the data is generated meanwhile. The
# data is thrown away afterwards, so it need not survive a power cut (--fast).
launch MariaDB "$mariadb_exe" --port "$mysql_port" --root-password "$mysql_root_password" \
    --database "$mysql_database" --reference-targets --fast

"$sample_data_exe" --seed "$data_seed" --out "$scratch/demo.fixture" > "$scratch/sample-data.log" 2>&1 \
    || { sed 's/^/  /' "$scratch/sample-data.log" >&2; fail "the demo data could not be generated."; }
launch "TDS test server" "$tds_exe" --port "$sql_port" --fixture "$scratch/demo.fixture" \
    --user "$sql_user" --password "$sql_password"

await "TDS test server" "$sql_port"
await MariaDB "$mysql_port"

# Everything the window needs beyond its default entries. Korvalo only reads this file.
settings="$scratch/korvalo.ini"
(
    umask 077
    cat > "$settings" <<EOF
; The demo shop on this machine, written by scripts/demo.sh and removed when the demo ends.
[connections]
lan_address = 127.0.0.1
[sqlserver]
password = $sql_password
odbc_driver = $odbc_driver
[mysql]
password = $mysql_root_password
[text]
ansi_code_page = 1254
[log]
; The demo's runs, gone with the demo: a user's own history never hears of them.
runs = $scratch/runs.jsonl
EOF
)
export KORVALO_SETTINGS="$settings"
export KORVALO_BUILD_DIR="$build"

case "$mode" in
    window)
        echo "Demo shop ready. In the window press \"Bağlan\" next to Sql, then \"Bağlan\" next to Mysql,"
        echo "then a transfer button (\"D2008  Stok Aktar\" for products). Close the window to end the demo."
        if [ -x "$build/src/cli/korvalo-transfer" ]; then
            echo "Meanwhile korvalo-transfer reaches the same shop from another terminal:"
            echo "  KORVALO_SETTINGS=$settings $build/src/cli/korvalo-transfer products-2008"
        fi
        command=("$korvalo_exe")
        ;;
    check)
        echo "Demo shop ready; driving the window headless ..."
        export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
        command=("$check_exe")
        ;;
    run)
        command=("${run_command[@]}")
        ;;
esac

# In the background, so that a signal to this script ends the wait at once and cleanup stops
# the command before the servers.
"${command[@]}" &
pids+=("$!")
set +e
wait "$!"
status=$?
set -e
unset 'pids[-1]'
if [ "$mode" = check ]; then
    if [ "$status" -eq 0 ]; then echo "Demo check passed."; else echo "Demo check FAILED." >&2; fi
fi
exit "$status"
