#!/usr/bin/env bash
# Start-up cost of the real drukvink: time from exec to the IPP service accepting connections,
# time from exec to the status window mapped, and memory and processor use at idle with the
# window shown, with it shown and closed again, and with it never made (auto-start active). Each run gets a fresh private desktop (Xvfb, a
# session bus with a tray watcher and a notification daemon), a private cupsd and the web
# app's stand-in, all in a network namespace that has only loopback (root needed for that):
#   bench/startup.sh [runs]    (default 5; BUILD_DIR selects the build, default build/release)
# Build first:
#   cmake --preset release && cmake --build build/release --target startup_bench drukvink
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
build="${BUILD_DIR:-build/release}"
bench="$build/bench/startup_bench"
[ -x "$bench" ] || { echo "build $bench first (see the header of $0)" >&2; exit 1; }
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ), $build, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The notification daemon stand-in reports the close notice on standard output; only the table
# is kept.
# The desktop's and the program's own chatter (standard error) is shown only when a run fails.
table=$(mktemp)
chatter=$(mktemp)
trap 'rm -f "$table" "$chatter"' EXIT
tests/gtk/loopback_only.sh "$bench" "$runs" 2> "$chatter" |
    grep -E '^(mode|visible|aside|hidden|reopened|autostart) ' | tee "$table"
status=${PIPESTATUS[0]}
if [ "$status" != 0 ]; then
    cat "$chatter" >&2
    exit "$status"
fi
# One ratio line per situation against the recorded medians: this run's median over the
# recorded one (below 1 is faster or smaller).
awk '
    FNR == NR { if ($1 !~ /^#/ && NF == 5) { listen[$1] = $2; window[$1] = $3; main[$1] = $4; tree[$1] = $5 } next }
    $2 == "med" && ($1 in listen) {
        line = sprintf("ratio %s against recorded: exec->port %.2fx (%d against %d ms)", $1, $5 / listen[$1], $5, listen[$1])
        if (window[$1] != "-") line = line sprintf(", exec->window %.2fx (%d against %d ms)", $6 / window[$1], $6, window[$1])
        line = line sprintf(", main RSS %.2fx (%d against %d MiB), tree RSS %.2fx (%d against %d MiB)", $7 / 1024 / main[$1], $7 / 1024, main[$1], $9 / 1024 / tree[$1], $9 / 1024, tree[$1])
        print line
    }' bench/startup-recorded.txt "$table"
