#!/usr/bin/env bash
# Get-Printer-Attributes over keep-alive connections, side by side: the real program
# (build/release/src/drukvink, started as a desktop would on a private X display and session bus,
# registered with a private cupsd, writing a log line for every request and checking every
# connection's account as in production) and that private CUPS scheduler answering for a queue of
# its own. wrk drives each at 1 and 16 connections and the script prints requests per second,
# latency percentiles and our rate as a multiple of cupsd's, then the ratios and p99 against the
# targets (at least 5x cupsd at 1 connection with p99 under 0.5 ms, at least 8x at 16). cupsd runs
# with the stock cupsd.conf of Debian's package, and each server is asked for its own printer.
# At 1 connection a server that answers a fixed reply at once (bench/fixed_reply_server) is
# driven the same way: the floor the machine itself puts under every latency.
#   bench/ipp_vs_cupsd.sh [seconds]     (needs the release build and root, for a network
#                                        namespace in which port 6310 is free)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DRUKVINK_BENCH_NETNS:-}" ]; then
    exec unshare --net env DRUKVINK_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
seconds="${1:-10}"
source bench/lib.sh
need_programs "$build/src/drukvink" "$build/tools/webapp-stub/webapp-stub" "$build/bench/fixed_reply_server"
need_tools wrk cupsd lpadmin Xvfb dbus-run-session
echo "load average before: $(load_average)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A Get-Printer-Attributes request for a printer URI, as Lua string escapes for wrk.
lua_request() {
    local uri="$1"
    python3 - "$uri" <<'PY'
import struct, sys
def item(tag, name, value):
    return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value
body = struct.pack(">BBHI", 2, 0, 0x000B, 1) + b"\x01"
body += item(0x47, b"attributes-charset", b"utf-8")
body += item(0x48, b"attributes-natural-language", b"en")
body += item(0x45, b"printer-uri", sys.argv[1].encode())
body += item(0x44, b"requested-attributes", b"all")
body += b"\x03"
print("".join("\\%d" % b for b in body))
PY
}

write_lua() {
    cat > "$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/ipp"
wrk.body = "$(lua_request "$2")"
LUA
}

# A private cupsd configured as Debian installs it (its stock cupsd.conf, default logging), with
# one queue of its own; the program registers its queue there too.
cups_port=$(free_port)
start_stock_cupsd "$cups_port" "FileDevice Yes
Printcap $work/cups/printcap"
/usr/sbin/lpadmin -p benchq -E -v file:///dev/null 2>/dev/null
cups_url="http://127.0.0.1:$cups_port/printers/benchq"
write_lua "$work/cups.lua" "ipp://127.0.0.1:$cups_port/printers/benchq"

# The real program, as a desktop starts it at login: starting at login is on (the login item its
# first run made), so it lives in the tray with its window hidden. WINDOW=1 starts it with the
# login item off, which shows the status window (the first run of a build-tree program).
start_private_display
make_private_desk
if [ -z "${WINDOW:-}" ]; then
    cat > "$desk/config/autostart/nl.tronkveld.drukvink.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=tronkveld Drukvink
Exec="$(realpath "$build/src/drukvink")" --hidden
X-GNOME-Autostart-enabled=true
ENTRY
fi
mkdir -p "$work/web"
"$build/tools/webapp-stub/webapp-stub" 0 "$work/web" > "$work/stub.out" 2>&1 &
pids+=($!)
base=$(wait_for_line "$work/stub.out")
start_desktop_session "$base" "$build/src/drukvink"
log="$program_log"
wait_for_pattern "$log" 'geregistreerd' 300
our_url="http://127.0.0.1:6310/ipp/print"
write_lua "$work/ours.lua" "ipp://127.0.0.1:6310/ipp/print"
logged_before=$(grep -c 'IPP request ontvangen' "$log" || true)

# The machine's floor: a server that answers every request with the same few bytes at once.
"$build/bench/fixed_reply_server" > "$work/floor.port" &
pids+=($!)
floor_url="http://127.0.0.1:$(wait_for_line "$work/floor.port")/ipp/print"

run_wrk() {  # connections lua url -> "rate p50 p90 p99"
    local connections=$1 lua=$2 url=$3 threads=$(( $1 < 2 ? 1 : 2 ))
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$lua" "$url" > "$work/wrk.out"
    local rate p50 p90 p99
    rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
    p50=$(awk '$1=="50%" {print $2}' "$work/wrk.out")
    p90=$(awk '$1=="90%" {print $2}' "$work/wrk.out")
    p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out")
    if grep -q "Non-2xx" "$work/wrk.out"; then echo "warning: $(grep Non-2xx "$work/wrk.out")" >&2; fi
    echo "$rate $p50 $p90 $p99"
}

ratios=()
p99_one=""
echo "Get-Printer-Attributes, keep-alive, ${seconds}s per run"
printf '%-8s %-12s %12s %10s %10s %10s\n' server conns req/s p50 p90 p99
for connections in 1 16; do
    # PERF_OUT=FILE records where the program's time goes (perf, DWARF call graphs, for the
    # first 3 seconds) while it answers the single connection.
    if [ -n "${PERF_OUT:-}" ] && [ "$connections" = 1 ]; then
        perf record -q -F 2000 --call-graph dwarf,16384 -p "$(desk_program_pid)" -o "$PERF_OUT" \
            -- sleep 3 > /dev/null 2>&1 &
        perf_pid=$!
    fi
    read -r our_rate o50 o90 o99 < <(run_wrk "$connections" "$work/ours.lua" "$our_url")
    if [ -n "${perf_pid:-}" ]; then wait "$perf_pid" || true; perf_pid=""; fi
    read -r cups_rate c50 c90 c99 < <(run_wrk "$connections" "$work/cups.lua" "$cups_url")
    printf '%-8s %-12s %12s %10s %10s %10s\n' ours "$connections" "$our_rate" "$o50" "$o90" "$o99"
    printf '%-8s %-12s %12s %10s %10s %10s\n' cupsd "$connections" "$cups_rate" "$c50" "$c90" "$c99"
    if [ "$connections" = 1 ]; then
        read -r floor_rate f50 f90 f99 < <(run_wrk 1 "$work/ours.lua" "$floor_url")
        printf '%-8s %-12s %12s %10s %10s %10s\n' floor 1 "$floor_rate" "$f50" "$f90" "$f99"
        p99_one=$o99
    fi
    python3 -c "print('ratio at $connections connection(s): %.1fx' % ($our_rate / $cups_rate))"
    ratios+=("$(python3 -c "print($our_rate / $cups_rate)")")
done
echo "log lines written for the requests: $(( $(grep -c 'IPP request ontvangen' "$log") - logged_before ))"
echo "load average after: $(load_average)"
python3 - "${ratios[0]}" "${ratios[1]}" "$p99_one" "$f99" <<'PY'
import sys
def ms(latency):
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    unit = next(u for u in ("us", "ms", "s") if latency.endswith(u))
    return float(latency[: -len(unit)]) * scale[unit]
one, sixteen = float(sys.argv[1]), float(sys.argv[2])
p99_ms, floor_ms = ms(sys.argv[3]), ms(sys.argv[4])
ok = one >= 5 and sixteen >= 8 and p99_ms < 0.5
print("verdict: %s (%.1fx at 1, %.1fx at 16, p99 %.3f ms at 1; targets 5x, 8x, < 0.5 ms)"
      % ("PASS" if ok else "FAIL", one, sixteen, p99_ms))
# A floor over the target means this machine cannot show it today, whatever the server.
if floor_ms >= 0.5:
    print("note: the machine's own p99 (the fixed reply) is %.3f ms, over the p99 target"
          % floor_ms)
PY
