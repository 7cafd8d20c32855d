#!/usr/bin/env bash
# The side-by-side benchmarks in one run, one after the other, each with its ratio:
#   1. Get-Printer-Attributes, our IPP service against a private cupsd (bench/ipp_vs_cupsd.sh);
#   2. the print road's hand-off against a plain curl upload (bench/print_road.sh);
#   3. start-up time and idle memory against the recorded figures (bench/startup.sh, when this
#      branch has it).
# With --load the load and fault scripts follow (load_gpa, load_slow, load_fdlimit, load_print,
# kill_restart), each with its verdict. A summary of ratios and verdicts ends the run.
#   bench/all.sh [--load]    (needs the release build: cmake --preset release &&
#                             cmake --build --preset release)
set -uo pipefail
cd "$(dirname "$0")/.."
with_load=false
[ "${1:-}" = "--load" ] && with_load=true
log=$(mktemp -d /tmp/drukvink-bench-all-XXXXXX)
trap 'rm -rf "$log"' EXIT
summary=()

run() {  # name command... -> runs it, shows its output, keeps its ratio and verdict lines
    local name=$1
    shift
    echo
    echo "=== $name: $* (load average $(cut -d' ' -f1-3 /proc/loadavg)) ==="
    "$@" 2>&1 | tee "$log/$name.out"
    local status=${PIPESTATUS[0]}
    local before=${#summary[@]}
    while IFS= read -r line; do summary+=("$name: $line"); done < <(grep -E '^(ratio|verdict)' "$log/$name.out")
    [ "${#summary[@]}" -gt "$before" ] || summary+=("$name: no ratio or verdict line; see its table above")
    [ "$status" = 0 ] || summary+=("$name: exited with status $status")
}

run ipp_vs_cupsd bench/ipp_vs_cupsd.sh 5
run print_road bench/print_road.sh 5
if [ -x bench/startup.sh ]; then
    run startup bench/startup.sh
else
    echo
    echo "=== startup: bench/startup.sh is not on this branch yet; skipped ==="
    summary+=("startup: skipped (bench/startup.sh not present)")
fi
if $with_load; then
    run load_gpa bench/load_gpa.sh
    run load_slow bench/load_slow.sh
    run load_fdlimit bench/load_fdlimit.sh
    run load_print bench/load_print.sh
    run kill_restart bench/kill_restart.sh
fi

echo
echo "=== summary (load average now $(cut -d' ' -f1-3 /proc/loadavg)) ==="
printf '%s\n' "${summary[@]}"
