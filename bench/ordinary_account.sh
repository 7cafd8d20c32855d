#!/usr/bin/env bash
# The real program (build/release/src/drukvink) run by an account outside the scheduler's admin
# group, on a private X display and session bus, against a private cupsd whose printer
# administration takes its system group, as an installed one does. Watches `lpstat -v tronkveld`
# every second for the whole run, prints as that account near the end and checks that the
# document reached the web app's stand-in; reports how often the queue was missing, how many
# renewals ran and what they cost the scheduler and the program.
#   bench/ordinary_account.sh [minutes] [account]   (needs the release build and root; the
#   account defaults to nobody)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DRUKVINK_BENCH_NETNS:-}" ]; then
    exec unshare --net env DRUKVINK_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
source bench/lib.sh
minutes="${1:-3}"
account="${2:-nobody}"
need_programs "$build/src/drukvink" "$build/tools/webapp-stub/webapp-stub"
need_tools Xvfb dbus-run-session setpriv lp lpstat
uid=$(id -u "$account")
gid=$(id -g "$account")
cupsd_ticks() {  # the scheduler's time and that of the children it has waited for
    awk '{ print $14 + $15 + $16 + $17 }' "/proc/$cupsd_pid/stat"
}
as_account=(setpriv "--reuid=$uid" "--regid=$gid" --clear-groups)
CUPSD_ADMIN_ONLY=1 start_private_cupsd

start_private_display

make_private_desk
mkdir -p "$work/web"
cp tests/ipp/data/sample.pdf "$desk/sample.pdf"
chown -R "$uid:$gid" "$desk"
"$build/tools/webapp-stub/webapp-stub" 0 "$work/web" > "$work/stub.out" 2>&1 &
pids+=($!)
base=$(wait_for_line "$work/stub.out")

echo "the real program as $account (uid $uid), load average before: $(load_average)"
refusal=$("${as_account[@]}" /usr/sbin/lpadmin -p probe -E -v ipp://127.0.0.1:9/ipp/print -m everywhere 2>&1 || true)
echo "lpadmin as $account: $refusal"
cupsd_pid=$(pgrep -f "cupsd -f -c $work/cups/cupsd.conf")
started=$(date +%s.%N)
desktop_as=("${as_account[@]}")
start_desktop_session "$base" "$build/src/drukvink"
log="$program_log"
wait_for_pattern "$log" 'geregistreerd' 300
registered=$(date +%s.%N)
echo "registered after $(echo "$registered - $started" | bc) s: $(grep -o 'Printer "tronkveld" geregistreerd.*' "$log")"

# The renewals' cost: the scheduler with the backends it ran (children's time included) and the
# program, from just after the start-up's own work to the end of the watch.
sleep 10
program_pid=$(pgrep -u "$uid" -x drukvink)
cupsd_before=$(cupsd_ticks) program_before=$(cpu_ticks "$program_pid") requests_before=$(grep -c 'IPP request ontvangen' "$log")
lines_before=$(wc -l < "$log")
missing=0 checks=0 own_jobs=0
end=$(( $(date +%s) + minutes * 60 ))
while [ "$(date +%s)" -lt "$end" ]; do
    checks=$((checks + 1))
    lpstat -v tronkveld 2>/dev/null | grep -q 'ipp://127.0.0.1:6310/ipp/print' || missing=$((missing + 1))
    # A job in the account's name is one its desktop would announce.
    lpstat -o tronkveld 2>/dev/null | grep -q " $account " && own_jobs=$((own_jobs + 1))
    sleep 1
done
renewals=$(lpstat -W completed -o tronkveld | wc -l)
echo "log lines written during the watch: $(( $(wc -l < "$log") - lines_before ))"
echo "looks that found a job in the account's name: $own_jobs of $checks"
echo "the program's busiest threads (name ticks):"
for task in /proc/"$program_pid"/task/*; do
    echo "  $(cat "$task/comm") $(awk '{ print $14 + $15 }' "$task/stat")"
done | sort -k2 -n -r | head -5
echo "queue missing in $missing of $checks checks over $minutes min"
echo "finished jobs kept in the scheduler's history: $renewals"
echo "CPU over the watch (1 tick = 10 ms): scheduler with its backends $(( $(cupsd_ticks) - cupsd_before )) ticks, program $(( $(cpu_ticks "$program_pid") - program_before )) ticks, $(( $(grep -c 'IPP request ontvangen' "$log") - requests_before )) IPP requests"

"${as_account[@]}" lp -d tronkveld "$desk/sample.pdf"
wait_for_pattern "$log" 'Openen in browser' 300
echo "print arrived: $(grep -o 'Openen in browser.*' "$log" | tail -1)"
echo "uploads at the stand-in: $(ls "$work/web" | wc -l)"
grep -i 'fout\|mislukt' "$log" | head -5 || true
kill "$program_pid"
# Without the right to delete it, the temporary queue is left for the scheduler to drop.
ended=$(date +%s)
while lpstat -v tronkveld > /dev/null 2>&1 && [ $(( $(date +%s) - ended )) -lt 400 ]; do sleep 1; done
echo "queue gone $(( $(date +%s) - ended )) s after the program ended"
