#!/usr/bin/env bash
# Large documents from several clients at once: CLIENTS Print-Jobs, each with a 25,000,000-byte
# PDF, start at the same moment against our IPP service with the real hand-off
# (bench/print_road_bench_server, uploading to tools/webapp-stub); two more clients send a body
# of exactly 26,214,400 bytes (the service's limit: accepted) and one byte more (read to its end,
# its job aborted). Every job must end as expected, and the service's peak resident memory above
# its size before the jobs must stay within what its design holds at once: one body per IPv4
# worker (4), one more being read ahead on the I/O thread (its budget is one document) and the
# document the hand-off is uploading, 25 MiB each, plus 16 MiB for everything else.
#   bench/load_print.sh [clients]    (needs the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
clients="${1:-6}"
max_body=26214400
allowed_peak_kb=$(( (4 + 1 + 1) * max_body / 1024 + 16 * 1024 ))
need_programs "$build/bench/print_road_bench_server" "$build/tools/webapp-stub/webapp-stub" \
    "$build/bench/ipp_load"

"$build/tools/webapp-stub/webapp-stub" 0 "$work/store" > "$work/stub.out" 2> "$work/stub.err" &
pids+=($!)
base_url=$(wait_for_line "$work/stub.out")
mkdir -p "$work/tmp" "$work/data"
TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" "$build/bench/print_road_bench_server" "$base_url" \
    > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
pids+=("$server_pid")
port=$(wait_for_line "$work/server.out")

echo "$clients Print-Jobs of 25,000,000 bytes at once, plus one body at the limit and one over it; load average before: $(load_average)"
"$build/bench/ipp_load" print "$port" "$server_pid" "$clients" 25000000 --limits \
    > "$work/print.out" 2> "$work/print.err"
grep '^client' "$work/print.out" | sed 's/^/    /'
out="$work/print.out"
peak_kb=$(field "$out" peak_above_before_kb)
sleep 2
settled_kb=$(rss_kb "$server_pid")
uploads=$(grep -c '^upload ' "$work/stub.out" || true)
leftovers=$(find "$work/tmp" -name 'job-*.pdf' | wc -l)
echo "uploads stored by the stand-in: $uploads; spool files left: $leftovers"
echo "server memory: $(field "$out" rss_kb_before) kB before, peak $(field "$out" hwm_kb) kB," \
    "$((peak_kb / 1024)) MiB above before (allowed $((allowed_peak_kb / 1024)) MiB)," \
    "$(field "$out" rss_kb_after) kB at the last answer, $settled_kb kB 2 s later"
echo "load average after: $(load_average)"
verdict=PASS
[ "$(field "$out" unexpected)" = 0 ] || verdict=FAIL
[ "$uploads" = $((clients + 1)) ] || verdict=FAIL
[ "$leftovers" = 0 ] || verdict=FAIL
[ "$peak_kb" -le "$allowed_peak_kb" ] || verdict=FAIL
echo "verdict: $verdict"
[ "$verdict" = PASS ]
