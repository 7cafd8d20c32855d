#!/usr/bin/env bash
# Idle and slow connections against one client's latency. One client sends Get-Printer-
# Attributes one after the other (over one keep-alive connection, then with a fresh connection
# per request) and its p50/p99 are taken three times:
#   1. alone;
#   2. while 1,000 idle connections and 200 slow ones (a request header sent one byte per
#      second) are held open;
#   3. while 200 connections send their header at once and then the body one byte per second.
# The server runs with a limit of 4,096 open files, so all 1,200 connections fit (bench/
# load_fdlimit.sh shows what happens when they do not). The held connections are reported with
# the moment the server let them go.
#   bench/load_slow.sh [probe seconds]    (needs the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
seconds="${1:-8}"
need_programs "$build/bench/ipp_bench_server" "$build/bench/ipp_load"
ulimit -n 4096
start_ipp_bench_server
load="$build/bench/ipp_load"

probe() {  # label -> one table row per probe mode; sets last_p50_us and last_p99_us (keep-alive)
    local mode flag out
    for mode in keep-alive fresh; do
        flag=""
        [ "$mode" = fresh ] && flag="--fresh"
        out="$work/probe-$1-$mode.out"
        "$load" probe "$port" "$seconds" $flag > "$out" 2> "$work/probe.err"
        printf '%-34s %-10s %8s %6s %8sus %8sus %8sus   load %s\n' "$1" "$mode" \
            "$(field "$out" requests)" "$(field "$out" errors)" "$(field "$out" p50_us)" \
            "$(field "$out" p99_us)" "$(field "$out" max_us)" "$(load_average | cut -d' ' -f1)"
    done
}

hold() {  # idle slow seconds [--slow-body] -> starts the holder, waits until all are open
    "$load" hold "$port" "$@" > "$work/hold.out" 2> "$work/hold.err" &
    holder=$!
    pids+=("$holder")
    wait_for_pattern "$work/hold.out" '^holding' 600
}

held_report() {
    local kind
    for kind in idle slow; do
        [ "$(field "$work/hold.out" "${kind}_opened")" = 0 ] && continue
        echo "    $kind: $(field "$work/hold.out" "${kind}_opened") held," \
            "$(field "$work/hold.out" "${kind}_closed_by_server") let go by the server" \
            "(first after $(field "$work/hold.out" "${kind}_first_close_s") s," \
            "last after $(field "$work/hold.out" "${kind}_last_close_s") s; -1 = none)"
    done
}

echo "One client's Get-Printer-Attributes latency, ${seconds}s per probe; load average before: $(load_average)"
printf '%-34s %-10s %8s %6s %10s %10s %10s\n' situation mode requests errors p50 p99 max
probe "alone"
base_p50=$(field "$work/probe-alone-keep-alive.out" p50_us)
base_p99=$(field "$work/probe-alone-keep-alive.out" p99_us)

# Held past the server's 30 s header deadline, so the report shows when it lets them go.
hold 1000 200 $((2 * seconds + 25))
echo "    (server: $(open_fds "$server_pid") open descriptors while held)"
probe "1000 idle + 200 slow headers"
held_p50=$(field "$work/probe-1000 idle + 200 slow headers-keep-alive.out" p50_us)
held_p99=$(field "$work/probe-1000 idle + 200 slow headers-keep-alive.out" p99_us)
held_errors=$(( $(field "$work/probe-1000 idle + 200 slow headers-keep-alive.out" errors) + \
    $(field "$work/probe-1000 idle + 200 slow headers-fresh.out" errors) ))
wait "$holder" || true
held_report

hold 0 200 $((2 * seconds + 5)) --slow-body
probe "200 slow bodies"
body_errors=$(( $(field "$work/probe-200 slow bodies-keep-alive.out" errors) + \
    $(field "$work/probe-200 slow bodies-fresh.out" errors) ))
wait "$holder" || true
held_report

python3 - "$base_p50" "$base_p99" "$held_p50" "$held_p99" <<'PY'
import sys
b50, b99, h50, h99 = map(int, sys.argv[1:])
print("keep-alive ratio with idle and slow headers held: p50 %.2fx, p99 %.2fx" % (h50 / b50, h99 / b99))
PY
echo "load average after: $(load_average)"
# Latency kept: no errors, and p50 and p99 within twice their value alone plus 1 ms of noise on
# this shared machine.
verdict=PASS
if [ "$held_errors" != 0 ] || [ "$held_p50" -gt $((2 * base_p50 + 1000)) ] || \
   [ "$held_p99" -gt $((2 * base_p99 + 1000)) ]; then
    verdict=FAIL
fi
echo "verdict (idle and slow headers): $verdict"
if [ "$body_errors" = 0 ]; then
    echo "verdict (slow bodies): PASS"
else
    echo "verdict (slow bodies): FAIL ($body_errors probe requests failed or timed out after 5 s)"
fi
[ "$verdict" = PASS ] && [ "$body_errors" = 0 ]
