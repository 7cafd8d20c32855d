#!/usr/bin/env bash
# Get-Printer-Attributes over keep-alive connections, side by side: our IPP service (whose
# on_request hook writes a log line for every request, as the application's does) and a private
# CUPS scheduler answering for a queue of its own. wrk drives each at 1 and 16 connections and
# the script prints requests per second, latency percentiles and our rate as a multiple of
# cupsd's.
#   bench/ipp_vs_cupsd.sh [seconds]     (needs the release build: cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
source bench/lib.sh
server="$build/bench/ipp_bench_server"
need_programs "$server"
need_tools wrk cupsd lpadmin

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

# Our service.
TMPDIR="$work" "$server" 0 > "$work/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
our_port=$(cat "$work/port")
our_url="http://127.0.0.1:$our_port/ipp/print"
write_lua "$work/ours.lua" "ipp://127.0.0.1:$our_port/ipp/print"

# A private cupsd with one queue, default logging.
cups_port=$(free_port)
start_private_cupsd warn "Listen 127.0.0.1:$cups_port" "FileDevice Yes
Printcap $work/cups/printcap"
/usr/sbin/lpadmin -p benchq -E -v file:///dev/null 2>/dev/null
cups_url="http://127.0.0.1:$cups_port/printers/benchq"
write_lua "$work/cups.lua" "ipp://127.0.0.1:$cups_port/printers/benchq"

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

echo "Get-Printer-Attributes, keep-alive, ${seconds}s per run"
printf '%-8s %-12s %12s %10s %10s %10s\n' server conns req/s p50 p90 p99
for connections in 1 16; do
    read -r our_rate o50 o90 o99 < <(run_wrk "$connections" "$work/ours.lua" "$our_url")
    read -r cups_rate c50 c90 c99 < <(run_wrk "$connections" "$work/cups.lua" "$cups_url")
    printf '%-8s %-12s %12s %10s %10s %10s\n' ours "$connections" "$our_rate" "$o50" "$o90" "$o99"
    printf '%-8s %-12s %12s %10s %10s %10s\n' cupsd "$connections" "$cups_rate" "$c50" "$c90" "$c99"
    python3 -c "print('ratio at $connections connection(s): %.1fx' % ($our_rate / $cups_rate))"
done
