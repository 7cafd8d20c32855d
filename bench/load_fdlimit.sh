#!/usr/bin/env bash
# Out of descriptors: our IPP service runs with a limit of 256 open files (prlimit) while 400
# connections are opened and held. Measured:
#   - the server's CPU time while saturated (accept keeps failing with EMFILE; it must back
#     off, not spin);
#   - whether a fresh client gets through while saturated (expected not: no descriptor is free);
#   - how long after the 400 connections close a fresh client is served again.
#   bench/load_fdlimit.sh [seconds saturated]    (needs the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
seconds="${1:-10}"
[ "$seconds" -ge 8 ] || { echo "hold at least 8 s (a saturated probe waits 5 s)" >&2; exit 2; }
limit=256
connections=400
# A server that backs off uses next to nothing; a spinning accept loop takes a whole core.
allowed_cpu_percent=5
need_programs "$build/bench/ipp_bench_server" "$build/bench/ipp_load"
ulimit -n 4096
start_ipp_bench_server prlimit --nofile=$limit:$limit --
load="$build/bench/ipp_load"
ticks_per_second=$(getconf CLK_TCK)

echo "Descriptor limit $limit, $connections connections held ${seconds}s; load average before: $(load_average)"
"$load" probe "$port" 1 > "$work/probe-before.out" 2>&1
echo "before: $(field "$work/probe-before.out" requests) requests in 1 s, $(field "$work/probe-before.out" errors) errors; server holds $(open_fds "$server_pid") descriptors"

"$load" hold "$port" "$connections" 0 $((seconds + 4)) > "$work/hold.out" 2> "$work/hold.err" &
holder=$!
pids+=("$holder")
wait_for_pattern "$work/hold.out" '^holding' 600
sleep 1  # let the server take what it can
fds_saturated=$(open_fds "$server_pid")
ticks_before=$(cpu_ticks "$server_pid")
started_at=$(date +%s.%N)
"$load" probe "$port" 2 --fresh > "$work/probe-saturated.out" 2>&1 || true
sleep $((seconds - 7))
ticks_after=$(cpu_ticks "$server_pid")
read -r cpu_ms elapsed cpu_percent < <(python3 -c "
ms = ($ticks_after - $ticks_before) * 1000 / $ticks_per_second
elapsed = $(date +%s.%N) - $started_at
print(round(ms), round(elapsed, 1), round(100 * ms / 1000 / elapsed, 1))")
echo "saturated: server holds $fds_saturated descriptors (limit $limit); CPU time ${cpu_ms} ms in ${elapsed} s (${cpu_percent}% of one core)"
echo "           a fresh client meanwhile: $(field "$work/probe-saturated.out" requests) answered, $(field "$work/probe-saturated.out" errors) failed (5 s time-out each)"

wait "$holder" || true
closed_at=$(date +%s.%N)
# The first fresh request after the holder's connections are gone.
recovered=""
for _ in $(seq 100); do
    if "$load" probe "$port" 0.01 --fresh > "$work/probe-after.out" 2>&1 && \
       [ "$(field "$work/probe-after.out" requests)" -gt 0 ]; then
        recovered=$(python3 -c "print(round($(date +%s.%N) - $closed_at, 2))")
        break
    fi
done
"$load" probe "$port" 2 --fresh > "$work/probe-after.out" 2>&1
echo "after close: first fresh request served ${recovered:-never} s after the connections closed;" \
    "then $(field "$work/probe-after.out" requests) requests in 2 s, $(field "$work/probe-after.out" errors) errors," \
    "p99 $(field "$work/probe-after.out" p99_us) us; server holds $(open_fds "$server_pid") descriptors"
echo "load average after: $(load_average)"

verdict=PASS
python3 -c "import sys; sys.exit(0 if $cpu_percent <= $allowed_cpu_percent else 1)" || verdict=FAIL
[ -n "$recovered" ] && [ "$(field "$work/probe-after.out" errors)" = 0 ] || verdict=FAIL
echo "verdict: $verdict (CPU at most ${allowed_cpu_percent}% while saturated, service back after the close)"
[ "$verdict" = PASS ]
