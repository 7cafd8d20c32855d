#!/usr/bin/env bash
# Kill -9 of the real program (build/release/src/drukvink), then a restart:
#   1. during telemetry delivery: rounds of queued events, events the program records itself
#      (broken IPP requests), and a SIGKILL at a random moment or right inside a queue rewrite;
#      in the end every event that was ever seen queued must have reached the web app or still
#      be queued;
#   2. during a print job: `lp` through a private CUPS into the program, whose upload the web
#      app's stand-in holds; SIGKILL while the hand-off waits, then a restart: the spool
#      directory left behind, the CUPS queue (still registered, enabled, accepting), what became
#      of the interrupted job, and a new job printed afterwards.
# Everything runs in a network namespace of its own (only loopback: port 6310 is ours alone
# and the program's update check reaches nothing), on a private X display and session bus, with
# a private cupsd and the stand-in bench/fault_webapp.
#   bench/kill_restart.sh [telemetry rounds]    (needs the release build, and root or user
#   namespaces for unshare)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DRUKVINK_BENCH_NETNS:-}" ]; then
    namespace=(unshare --net)
    [ "$(id -u)" -eq 0 ] || namespace=(unshare --net --map-root-user)
    exec "${namespace[@]}" env DRUKVINK_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
source bench/lib.sh
rounds="${1:-24}"
need_programs "$build/src/drukvink" "$build/bench/fault_webapp"
for tool in Xvfb dbus-run-session lp lpstat; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
done
start_private_cupsd

start_private_display

echo "kill -9 and restart of the real program; load average before: $(load_average)"
# The session's own chatter (bus activation, the accessibility helpers) goes to a file; it is
# shown when the run fails.
status=0
DISPLAY="$display" WORK="$work" BUILD="$build" ROUNDS="$rounds" \
    dbus-run-session -- /usr/bin/python3 bench/kill_restart.py 2> "$work/session.err" || status=$?
[ "$status" = 0 ] || tail -20 "$work/session.err" >&2
exit "$status"
