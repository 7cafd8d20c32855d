#!/usr/bin/env bash
# Clients that pin or hoard: one client's Get-Printer-Attributes latency while 8, then 100
# connections pipeline 3,000 requests each and never read an answer; then the service's resident
# memory while 60, then 600 clients each open a job and send 20,000,000 bytes of it without ever
# finishing it (a fresh server for each). The service must keep answering the probe, and what
# open jobs hold must stay within their budget (four documents) whatever the number of jobs.
#   bench/load_stuck.sh [probe seconds]    (needs the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
seconds="${1:-5}"
need_programs "$build/bench/ipp_bench_server" "$build/bench/ipp_load"
ulimit -n 4096
load="$build/bench/ipp_load"
budget_kb=$(( 4 * 26214400 / 1024 ))
verdict=PASS

probe() {  # label -> one line; sets probe_errors
    local out="$work/probe.out"
    "$load" probe "$port" "$seconds" > "$out" 2> "$work/probe.err"
    probe_errors=$(field "$out" errors)
    printf '%-40s requests %8s errors %3s p50 %6sus p99 %6sus max %8sus   load %s\n' "$1" \
        "$(field "$out" requests)" "$probe_errors" "$(field "$out" p50_us)" \
        "$(field "$out" p99_us)" "$(field "$out" max_us)" "$(load_average | cut -d' ' -f1)"
    [ "$probe_errors" = 0 ] || verdict=FAIL
}

echo "Load average before: $(load_average)"
start_ipp_bench_server
probe "alone"
for clients in 8 100; do
    "$load" hold "$port" 0 "$clients" $((seconds + 6)) --no-read > "$work/hold.out" 2>&1 &
    holder=$!
    pids+=("$holder")
    wait_for_pattern "$work/hold.out" '^holding' 600
    sleep 1
    probe "$clients clients that never read"
    wait "$holder" || true
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

for jobs in 60 600; do
    start_ipp_bench_server
    "$load" open-jobs "$port" "$server_pid" "$jobs" 20000000 > "$work/jobs.out" 2> "$work/jobs.err"
    out="$work/jobs.out"
    grown=$(( $(field "$out" rss_kb_after) - $(field "$out" rss_kb_before) ))
    echo "$jobs open jobs of 20,000,000 bytes: kept $(field "$out" kept), refused" \
        "$(field "$out" refused), failed $(field "$out" failed); resident" \
        "$(field "$out" rss_kb_before) kB before, peak $(field "$out" hwm_kb) kB," \
        "$(field "$out" rss_kb_after) kB after ($((grown / 1024)) MiB more; open jobs may hold" \
        "$((budget_kb / 1024)) MiB)"
    [ "$(field "$out" failed)" = 0 ] || verdict=FAIL
    [ "$grown" -le $((budget_kb + 64 * 1024)) ] || verdict=FAIL
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
done
echo "load average after: $(load_average)"
echo "verdict: $verdict"
[ "$verdict" = PASS ]
