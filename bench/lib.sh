# Shared by the load and fault scripts in bench/: a private work directory that goes away with
# every process the script started, and small readers of /proc. Source it after `cd` to the
# repository root; it sets `build`, `work` and the `pids` array.
build="${BUILD_DIR:-build/release}"
work=$(mktemp -d /tmp/drukvink-bench-XXXXXX)
chmod 755 "$work"
pids=()
# Words put before a desktop session's command (setpriv, to run it as another account).
desktop_as=()
# Process groups the script started (desktop sessions: the bus, the program, its web processes),
# ended as a whole.
groups=()
# Directories outside $work that the script made and that go with it.
cleanup_dirs=()
bench_cleanup() {
    local pid
    for pid in "${groups[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # KEEP_WORK=1 keeps the logs (the program's, the private cupsd's) for a closer look.
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
    if [ "${#cleanup_dirs[@]}" -gt 0 ]; then rm -rf "${cleanup_dirs[@]}"; fi
}
trap bench_cleanup EXIT

need_programs() {  # paths -> exits unless all are built
    local program
    for program in "$@"; do
        [ -x "$program" ] || { echo "build $program first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
    done
}

need_tools() {  # commands -> exits unless all are installed
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/bootstrap installs it)" >&2; exit 1; }
    done
}

wait_for_line() {  # file -> its first line, once it is there
    for _ in $(seq 200); do [ -s "$1" ] && { head -1 "$1"; return; }; sleep 0.05; done
    echo "no output in $1" >&2
    exit 1
}

wait_for_pattern() {  # file pattern [tenths of a second] -> waits until a line matches
    local limit="${3:-100}"
    for _ in $(seq "$limit"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}

cpu_ticks() {  # pid -> user plus system clock ticks so far
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

rss_kb() {  # pid -> resident set size in kB
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

open_fds() {  # pid -> number of open descriptors
    ls "/proc/$1/fd" | wc -l
}

load_average() {
    cut -d' ' -f1-3 /proc/loadavg
}

field() {  # file name -> the value of the "name value" line
    awk -v name="$2" '$1 == name { print $2; exit }' "$1"
}

# Starts bench/ipp_bench_server (our IPP service, every request logged as the program does) with
# its files under $work; sets server_pid and port. Extra words go before the program (prlimit).
start_ipp_bench_server() {
    mkdir -p "$work/server-tmp" "$work/server-data"
    TMPDIR="$work/server-tmp" XDG_DATA_HOME="$work/server-data" \
        "$@" "$build/bench/ipp_bench_server" 0 > "$work/port" 2> /dev/null &
    server_pid=$!
    pids+=("$server_pid")
    port=$(wait_for_line "$work/port")
}

# Starts a private CUPS scheduler under $work/cups, listening on a Unix socket, and points
# CUPS_SERVER at it, so every CUPS tool this script and its children run talks to it.
#   start_private_cupsd [log level] [more cupsd.conf lines] [more cups-files.conf lines]
# With CUPSD_ADMIN_ONLY=1, adding, changing and deleting printers takes the system group (root's
# group), as on an installed system; everything else stays open to all.
start_private_cupsd() {
    local log_level="${1:-info}" more_conf="${2:-}" more_files="${3:-}"
    local admin_limit=""
    if [ -n "${CUPSD_ADMIN_ONLY:-}" ]; then
        admin_limit="  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>"
    fi
    mkdir -p "$work/cups"/{log,cache,state,spool/temp}
    cat > "$work/cups/cupsd.conf" <<CONF
Listen $work/cups/cups.sock
$more_conf
Browsing Off
DefaultShared No
WebInterface No
LogLevel $log_level
<Policy default>
$admin_limit
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
    write_private_cups_files "$more_files"
    run_private_cupsd
}

# Waits until the scheduler has made a queue's driver from the printer's own attributes. A queue
# added with -m everywhere gets it in the background after lpadmin has returned, and a job sent
# before then is aborted as one that cannot be converted.
#   wait_for_driver QUEUE [tenths of a second]
wait_for_driver() {
    local queue=$1 tenths="${2:-300}"
    for _ in $(seq "$tenths"); do
        lpoptions -p "$queue" 2>/dev/null | grep -q "printer-make-and-model='[^']* - IPP Everywhere'" && return 0
        sleep 0.1
    done
    echo "the print system made no driver for $queue" >&2
    return 1
}

# Starts a private CUPS scheduler configured as Debian installs it: the package's stock
# cupsd.conf with its two Listen lines moved to PORT on 127.0.0.1 and a socket of its own; its
# files live under $work/cups as for start_private_cupsd. Points CUPS_SERVER at the socket.
#   start_stock_cupsd PORT [more cups-files.conf lines]
start_stock_cupsd() {
    local port=$1 more_files="${2:-}"
    mkdir -p "$work/cups"/{log,cache,state,spool/temp}
    sed -e "s|^Listen localhost:631\$|Listen 127.0.0.1:$port|" \
        -e "s|^Listen /run/cups/cups.sock\$|Listen $work/cups/cups.sock|" \
        /usr/share/cups/cupsd.conf.default > "$work/cups/cupsd.conf"
    write_private_cups_files "$more_files"
    run_private_cupsd
}

# The cups-files.conf of a private scheduler: its user, and every file of it under $work/cups.
write_private_cups_files() {
    local more_files=$1 user group system_group
    if [ "$(id -u)" -eq 0 ]; then user=lp; group=lp; system_group=root; else user=$(id -un); group=$(id -gn); system_group=$(id -gn); fi
    cat > "$work/cups/cups-files.conf" <<CONF
User $user
Group $group
SystemGroup $system_group
$more_files
ServerRoot $work/cups
StateDir $work/cups/state
CacheDir $work/cups/cache
RequestRoot $work/cups/spool
TempDir $work/cups/spool/temp
AccessLog $work/cups/log/access_log
ErrorLog $work/cups/log/error_log
PageLog $work/cups/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
CONF
}

# Runs the scheduler $work/cups holds the configuration of, and waits until it answers.
run_private_cupsd() {
    /usr/sbin/cupsd -f -c "$work/cups/cupsd.conf" -s "$work/cups/cups-files.conf" > "$work/cups/cupsd.out" 2>&1 &
    pids+=($!)
    export CUPS_SERVER="$work/cups/cups.sock"
    for _ in $(seq 100); do lpstat -r 2>/dev/null | grep -q "is running" && return 0; sleep 0.1; done
    echo "the private cupsd did not start: $(tail -3 "$work/cups/log/error_log" 2>/dev/null)" >&2
    exit 1
}

# Starts Xvfb on the first free display from :90 and waits until it takes connections; sets
# `display`.
start_private_display() {
    display=""
    local number
    for number in $(seq 90 140); do
        [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || { display=":$number"; break; }
    done
    Xvfb "$display" -nolisten tcp -screen 0 1280x800x24 > "$work/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}

# A desktop user's directories under $work/desk: home, the XDG ones and a private runtime
# directory. Sets `desk` and `program_log` (where the program's log will be).
make_private_desk() {
    desk="$work/desk"
    mkdir -p "$desk"/{runtime,data,config/autostart,cache,home,tmp}
    chmod 700 "$desk/runtime"
    program_log="$desk/data/nl.tronkveld.drukvink/drukvink.log"
}

# The drukvink process whose data directory is the private desk's (the one a desktop session
# started), on standard output; nothing when there is none.
desk_program_pid() {
    local pid
    for pid in $(pgrep -x drukvink); do
        if tr '\0' '\n' < "/proc/$pid/environ" | grep -qx "XDG_DATA_HOME=$desk/data"; then echo "$pid"; return; fi
    done
}

# Starts a command as a desktop session does: on the private display with a session bus of its
# own, the desk's home and XDG directories, CUPS_SERVER from start_private_cupsd and the web app
# at WEB_APP_URL; `desktop_as` goes first. The session is a process group of its own, so that
# ending the script ends its bus and the program's helpers too. Sets `session` and adds it to
# `pids` and `groups`.
#   start_desktop_session WEB_APP_URL COMMAND...
start_desktop_session() {
    local base=$1
    shift
    setsid "${desktop_as[@]}" env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin DISPLAY="$display" \
        CUPS_SERVER="$CUPS_SERVER" HOME="$desk/home" XDG_RUNTIME_DIR="$desk/runtime" \
        XDG_DATA_HOME="$desk/data" XDG_CONFIG_HOME="$desk/config" XDG_CACHE_HOME="$desk/cache" \
        TMPDIR="$desk/tmp" TRONKVELD_URL="$base" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
        GSETTINGS_BACKEND=memory dbus-run-session -- "$@" > "$work/program.out" 2>&1 &
    session=$!
    pids+=("$session")
    groups+=("$session")
}
