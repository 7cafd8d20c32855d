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
tests/gtk/loopback_only.sh "$bench" "$runs" | grep -E '^(mode|visible|hidden|autostart) '
exit "${PIPESTATUS[0]}"
