#!/usr/bin/env bash
# The print road's speed and memory, for 1 MB and 25 MB PDFs:
#   1. our IPP service (bench/print_road_bench_server, the real hand-off) gets a Print-Job from
#      curl; measured from the document fully received and parsed (the service's on_request
#      hook) to the upload complete at the web app's stand-in (tools/webapp-stub, its own
#      process), and to the upload's answer back at the hand-off;
#   2. in the same run, a plain `curl -F` multipart upload of the same PDF to the same stand-in;
#   3. the service's peak resident memory above its resident size just before the job
#      (/proc/PID/clear_refs resets the peak between runs);
#   4. the whole road: `lp` into a private CUPS with an everywhere queue pointing at our
#      service, from starting lp to the upload complete at the stand-in.
# All times come from the monotonic clock, which every process on the machine shares.
# The service's spool files go to the private runtime directory, as on a systemd desktop
# (/run/user/UID, in memory): here a directory of mode 0700 on /dev/shm. With NO_RUNTIME_DIR=1
# there is none and they go to the temporary directory: $SPOOL_TMPDIR when set, else a directory
# under /tmp (on this machine's disk), which is TMPDIR in every case.
#   bench/print_road.sh [runs]    (needs the release build of both programs:
#     cmake --preset release && cmake --build build/release --target print_road_bench_server webapp-stub)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-7}"
source bench/lib.sh
server="$build/bench/print_road_bench_server"
stub="$build/tools/webapp-stub/webapp-stub"
need_programs "$server" "$stub"
need_tools curl cupsd lpadmin lp python3

"$stub" 0 "$work/store" > "$work/stub.out" 2> "$work/stub.err" &
pids+=($!)
base_url=$(wait_for_line "$work/stub.out")

if [ -n "${SPOOL_TMPDIR:-}" ]; then
    spool_tmp=$(mktemp -d "$SPOOL_TMPDIR/drukvink-bench-XXXXXX")
    cleanup_dirs+=("$spool_tmp")
else
    spool_tmp="$work/tmp"
    mkdir "$spool_tmp"
fi
runtime_dir=""
if [ -z "${NO_RUNTIME_DIR:-}" ]; then
    runtime_dir=$(mktemp -d /dev/shm/drukvink-runtime-XXXXXX)
    chmod 700 "$runtime_dir"
    cleanup_dirs+=("$runtime_dir")
fi
echo "spool: ${runtime_dir:-$spool_tmp} (TMPDIR $spool_tmp)"
TMPDIR="$spool_tmp" XDG_RUNTIME_DIR="$runtime_dir" "$server" "$base_url" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
pids+=($server_pid)
port=$(wait_for_line "$work/server.out")

# A private CUPS scheduler with an everywhere queue built from our service's attributes.
start_private_cupsd warn
/usr/sbin/lpadmin -p benchq -E -v "ipp://127.0.0.1:$port/ipp/print" -m everywhere
wait_for_driver benchq

WORK="$work" PORT="$port" BASE_URL="$base_url" SERVER_PID="$server_pid" RUNS="$runs" python3 - <<'PY'
import os, re, statistics, struct, subprocess, time

work, port, base_url = os.environ["WORK"], os.environ["PORT"], os.environ["BASE_URL"]
server_pid, runs = os.environ["SERVER_PID"], int(os.environ["RUNS"])
MB = 1000 * 1000  # decimal: 25 MB stays below the service's 25 MiB request limit

def make_pdf(path, size):
    """A valid one-page PDF of exactly `size` bytes: incompressible bytes in a content stream."""
    head = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>"]
    def build(filler):
        body, offsets = head, []
        for number, obj in enumerate(objects, 1):
            offsets.append(len(body))
            body += b"%d 0 obj\n" % number + obj + b"\nendobj\n"
        offsets.append(len(body))
        stream = b"% " + filler + b"\n"
        body += b"4 0 obj\n<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream\nendobj\n"
        xref = len(body)
        body += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
        body += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
        return body
    overhead = len(build(b""))
    # Printable noise without line breaks or parentheses keeps the comment line harmless.
    noise = bytes(33 + b % 90 for b in os.urandom(size))
    filler = noise[: size - overhead - 2]
    data = build(filler)
    while len(data) != size:  # offsets may grow by a digit; trim to the exact size
        filler = filler[: len(filler) - (len(data) - size)]
        data = build(filler)
    open(path, "wb").write(data)

def print_job_request(pdf_path, request_path):
    def item(tag, name, value):
        return bytes([tag]) + struct.pack(">H", len(name)) + name + struct.pack(">H", len(value)) + value
    head = struct.pack(">BBHI", 2, 0, 0x0002, 1) + b"\x01"
    head += item(0x47, b"attributes-charset", b"utf-8")
    head += item(0x48, b"attributes-natural-language", b"en")
    head += item(0x45, b"printer-uri", b"ipp://127.0.0.1:%s/ipp/print" % port.encode())
    head += item(0x42, b"requesting-user-name", b"bench")
    head += item(0x49, b"document-format", b"application/pdf")
    head += b"\x03"
    with open(request_path, "wb") as out:
        out.write(head + open(pdf_path, "rb").read())

class Tail:
    """New lines of a growing output file."""
    def __init__(self, path):
        self.path, self.seen = path, 0
    def wait(self, pattern, timeout=300):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = open(self.path).read().splitlines()
            for i in range(self.seen, len(lines)):
                if re.search(pattern, lines[i]):
                    self.seen = i + 1
                    return lines[i]
            time.sleep(0.005)
        raise SystemExit("timed out waiting for %r in %s" % (pattern, self.path))

stub_out, server_out = Tail(work + "/stub.out"), Tail(work + "/server.out")
stub_out.wait(r"^http")
server_out.wait(r"^\d+$")

def status_kb(field):
    for line in open("/proc/%s/status" % server_pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])

def stub_times():
    line = stub_out.wait(r"^upload ")
    complete, stored = re.search(r"complete-at-ns (\d+) stored-at-ns (\d+)", line).groups()
    return int(complete), int(stored)

spool_times = []  # from the document received to the hand-off's start: writing the spool file
hand_off_times = []  # from the hand-off's start to the upload complete at the stand-in

def ours(request_path):
    with open("/proc/%s/clear_refs" % server_pid, "w") as f:
        f.write("5")
    idle_kb = status_kb("VmRSS")
    subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", "Content-Type: application/ipp",
                    "--data-binary", "@" + request_path,
                    "http://127.0.0.1:%s/ipp/print" % port], check=True)
    job = server_out.wait(r"^job ")
    if " ok" not in job:
        raise SystemExit("hand-off failed: " + job)
    received, start, end = map(int, re.search(r"received-ns (\d+) hand-off-ns (\d+) (\d+)", job).groups())
    complete, _ = stub_times()
    peak_kb = status_kb("VmHWM")
    spool_times.append((start - received) / 1e6)
    hand_off_times.append((complete - start) / 1e6)
    return (complete - received) / 1e6, (end - received) / 1e6, (peak_kb - idle_kb) * 1024

def plain_curl(pdf_path):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}",
                          "-F", "file=@%s;type=application/pdf" % pdf_path,
                          base_url + "/api/print-jobs"], check=True, capture_output=True, text=True)
    total_ms = float(out.stdout) * 1000
    complete, stored = stub_times()
    # The stand-in writes the PDF to disk before it answers; curl's total includes that.
    return total_ms - (stored - complete) / 1e6, total_ms

def whole_road(pdf_path):
    started = time.monotonic_ns()
    subprocess.run(["lp", "-d", "benchq", pdf_path], check=True, capture_output=True)
    complete, _ = stub_times()
    server_out.wait(r"^job ")
    return (complete - started) / 1e6

def median(values):
    return statistics.median(values)

print("runs per size: %d (medians; ms unless noted); load average before: %s" % (
    runs, open("/proc/loadavg").read().split()[0]))
print("%-6s %14s %14s %14s %14s %8s %16s %14s" % ("size", "ours->stub", "curl->stub", "ours->answer",
      "curl total", "ratio", "peak above idle", "lp->stub"))
for size_mb in (1, 25):
    pdf = "%s/doc-%d.pdf" % (work, size_mb)
    request = "%s/doc-%d.ipp" % (work, size_mb)
    make_pdf(pdf, size_mb * MB)
    print_job_request(pdf, request)
    ours(request)  # warm-up: page cache, first connection
    plain_curl(pdf)
    spool_times.clear()
    hand_off_times.clear()
    our_stub, our_answer, peaks, curl_stub, curl_total, lp_times = [], [], [], [], [], []
    for _ in range(runs):
        to_stub, to_answer, peak = ours(request)
        our_stub.append(to_stub); our_answer.append(to_answer); peaks.append(peak)
        c_stub, c_total = plain_curl(pdf)
        curl_stub.append(c_stub); curl_total.append(c_total)
    for _ in range(max(3, runs // 2)):
        lp_times.append(whole_road(pdf))
    ratio = median(our_stub) / median(curl_stub)
    print("%-6s %14.1f %14.1f %14.1f %14.1f %7.2fx %12.1f MB %14.1f" % (
        "%d MB" % size_mb, median(our_stub), median(curl_stub), median(our_answer),
        median(curl_total), ratio, max(peaks) / MB, median(lp_times)))
    print("       peak above idle: max %.2fx the document; per run (MB) %s" % (
        max(peaks) / (size_mb * MB), " ".join("%.1f" % (p / MB) for p in peaks)))
    print("       ours->stub per run: %s" % " ".join("%.1f" % t for t in our_stub))
    print("       curl->stub per run: %s" % " ".join("%.1f" % t for t in curl_stub))
    print("       of ours->stub: spool file written %.1f, then hand-off (read, check, upload) %.1f" % (
        median(spool_times), median(hand_off_times)))
    print("       hand-off->stub per run: %s" % " ".join("%.1f" % t for t in hand_off_times))
    print("       lp->stub per run:   %s" % " ".join("%.1f" % t for t in lp_times))
    print("ratio at %d MB: %.2fx (ours->stub / curl->stub, medians)" % (size_mb, ratio))
PY
