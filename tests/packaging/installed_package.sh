#!/usr/bin/env bash
# The installed Debian package as a user meets it: installs the .deb with apt-get, starts the
# program from its desktop entry (gio launch, as a desktop's launcher does) on a private X
# display and session bus against a private cupsd, prints a PDF with lp and checks that it
# reached the web app's stand-in and that the program did not try to update itself.
#   tests/packaging/installed_package.sh build/package/drukvink_<version>_amd64.deb
# Needs root (it installs the package system-wide) and the web app's stand-in from a build
# (BUILD_DIR, default build/default). Not part of ctest, which never changes the system.
set -euo pipefail
deb="$(realpath "$1")"
cd "$(dirname "$0")/../.."
if [ -z "${DRUKVINK_CHECK_NETNS:-}" ]; then
    exec unshare --net env DRUKVINK_CHECK_NETNS=1 "$0" "$@"
fi
ip link set lo up
BUILD_DIR="${BUILD_DIR:-build/default}"
source bench/lib.sh
need_programs "$build/tools/webapp-stub/webapp-stub"
need_tools Xvfb dbus-run-session gio lp

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.out" 2>&1 ||
    { cat "$work/apt.out" >&2; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' drukvink)"

start_private_cupsd
start_private_display
make_private_desk
mkdir -p "$work/web"
"$build/tools/webapp-stub/webapp-stub" 0 "$work/web" > "$work/stub.out" 2>&1 &
pids+=($!)
base=$(wait_for_line "$work/stub.out")

start_desktop_session "$base" sh -c \
    'gio launch /usr/share/applications/nl.tronkveld.drukvink.desktop && sleep infinity'
log="$program_log"
wait_for_pattern "$log" 'geregistreerd' 300
# The program the launcher started: the one whose data directory is ours.
program=$(desk_program_pid)
[ -n "$program" ] || { echo "no program found" >&2; exit 1; }
pids+=("$program")
echo "running: pid $program, $(readlink "/proc/$program/exe")"

cp tests/ipp/data/sample.pdf "$desk/letter.pdf"
wait_for_driver tronkveld
lp -d tronkveld "$desk/letter.pdf"
wait_for_pattern "$log" 'Openen in browser' 300 || true
# The print system may have passed the document through its filters, so it is a PDF now, not
# necessarily the same bytes.
received=""
for _ in $(seq 300); do
    received=$(find "$work/web" -name '*.pdf' | head -1)
    [ -n "$received" ] && break
    sleep 0.1
done
status=0
if [ -n "$received" ] && [ "$(head -c 5 "$received")" = "%PDF-" ]; then
    echo "printed: the web app's stand-in holds $(basename "$received") ($(stat -c %s "$received") bytes)"
else
    echo "FAIL: the document did not reach the web app's stand-in ($(ls -R "$work/web"))" >&2; status=1
fi
echo "log:"; sed 's/^/  /' "$log"
if grep -q 'Automatisch bijwerken staat uit' "$log" && ! grep -q 'Update' "$log" &&
    ! grep -q '"update\.' "$desk/data/nl.tronkveld.drukvink/telemetry-queue.jsonl" 2>/dev/null; then
    echo "updates: left to the package manager, no update check, no update event"
else
    echo "FAIL: the packaged program tried to update itself" >&2; status=1
fi
exit $status
