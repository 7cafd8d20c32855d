#!/usr/bin/env bash
# Sustained load: 100 clients send 1,000 Get-Printer-Attributes each to our IPP service
# (bench/ipp_bench_server, every request logged as the program does), once over keep-alive
# connections and once with a fresh connection per request. Every answer must be a 200 with a
# successful-ok IPP answer to the request's own id, and the server's resident memory, sampled
# from /proc every 1,000 requests, must not grow between the 10,000th and the 100,000th request.
#   bench/load_gpa.sh [clients] [requests per client]    (needs the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
clients="${1:-100}"
requests="${2:-1000}"
# Growth allowed between the 10,000th and the last request: allocator noise, not a leak.
allowed_growth_kb=1024
need_programs "$build/bench/ipp_bench_server" "$build/bench/ipp_load"
ulimit -n 4096

start_ipp_bench_server
echo "Get-Printer-Attributes load: $clients clients x $requests requests; load average before: $(load_average)"
printf '%-11s %9s %7s %8s %9s %9s %12s %12s %12s %8s\n' mode requests errors req/s p50 p99 \
    'RSS@10k kB' 'RSS@end kB' 'max>10k kB' growth
failed=0
for mode in keep-alive fresh; do
    flag=""
    [ "$mode" = fresh ] && flag="--fresh"
    "$build/bench/ipp_load" gpa "$port" "$server_pid" "$clients" "$requests" $flag \
        > "$work/gpa-$mode.out" 2> "$work/gpa-$mode.err"
    out="$work/gpa-$mode.out"
    at10k=$(field "$out" rss_kb_at_10000)
    at_end=$(field "$out" rss_kb_at_end)
    growth=$((at_end - at10k))
    printf '%-11s %9s %7s %8s %7sus %7sus %12s %12s %12s %7sk\n' "$mode" "$(field "$out" requests)" \
        "$(field "$out" errors)" "$(field "$out" rate)" "$(field "$out" p50_us)" \
        "$(field "$out" p99_us)" "$at10k" "$at_end" "$(field "$out" rss_kb_max_after_10000)" "$growth"
    echo "            RSS every 10,000 requests (kB): $(grep '^rss_series_kb' "$out" | cut -d' ' -f2-)"
    if [ "$(field "$out" errors)" != 0 ]; then
        echo "            errors: $(head -3 "$work/gpa-$mode.err" | tr '\n' ';')"
        failed=1
    fi
    [ "$growth" -le "$allowed_growth_kb" ] || failed=1
done
echo "server: $(open_fds "$server_pid") open descriptors after the runs; load average after: $(load_average)"
if [ "$failed" = 0 ]; then
    echo "verdict: PASS (no errors; resident memory grew at most ${allowed_growth_kb} kB from the 10,000th request on)"
else
    echo "verdict: FAIL"
    exit 1
fi
