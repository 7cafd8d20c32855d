#!/usr/bin/env bash
# Keep-alive POSTs of a Get-Printer-Attributes request at the IPP service on loopback, with wrk,
# at 1 and 16 concurrent connections. Prints requests per second and latency percentiles.
#   bench/ipp_load.sh [seconds]      (build first: cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build="${BUILD_DIR:-build/release}"
server="$build/bench/ipp_bench_server"
[ -x "$server" ] || { echo "build $server first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# The request: IPP 2.0, Get-Printer-Attributes, request id 1, charset, language, printer-uri,
# requested-attributes "all", end of attributes. Written as Lua decimal escapes.
request_bytes() {
    printf '\x02\x00\x00\x0b\x00\x00\x00\x01\x01'
    item() { printf "\\x$(printf %02x "$1")"; printf "\\x$(printf %02x $(( ${#2} >> 8 )))\\x$(printf %02x $(( ${#2} & 255 )))%s" "$2"; printf "\\x$(printf %02x $(( ${#3} >> 8 )))\\x$(printf %02x $(( ${#3} & 255 )))%s" "$3"; }
    item 71 attributes-charset utf-8
    item 72 attributes-natural-language en
    item 69 printer-uri ipp://127.0.0.1/ipp/print
    item 68 requested-attributes all
    printf '\x03'
}
request_bytes > "$work/request.bin"
lua_body=$(od -An -v -tu1 "$work/request.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /\\/g; s/^/\\/')
cat > "$work/ipp.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/ipp"
wrk.body = "$lua_body"
LUA

TMPDIR="$work" "$server" 0 > "$work/port" 2>/dev/null &
pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
echo "IPP service on port $port; request of $(stat -c %s "$work/request.bin") bytes"

for connections in 1 16; do
    threads=$(( connections < 2 ? 1 : 2 ))
    echo
    echo "== $connections connection(s), ${seconds}s =="
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/ipp.lua" \
        "http://127.0.0.1:$port/ipp/print" | grep -E 'Requests/sec|Latency|50%|75%|90%|99%|requests in|Non-2xx|Socket errors'
done
