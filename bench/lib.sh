# Shared by the load and fault scripts in bench/: a private work directory that goes away with
# every process the script started, and small readers of /proc. Source it after `cd` to the
# repository root; it sets `build`, `work` and the `pids` array.
build="${BUILD_DIR:-build/release}"
work=$(mktemp -d /tmp/drukvink-bench-XXXXXX)
chmod 755 "$work"
pids=()
bench_cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap bench_cleanup EXIT

need_programs() {  # paths -> exits unless all are built
    local program
    for program in "$@"; do
        [ -x "$program" ] || { echo "build $program first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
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
