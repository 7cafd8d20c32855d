"""Rounds of bench/kill_restart.sh, run on its private display, bus, cupsd and network.

Environment: WORK (the script's directory), BUILD (the build tree), ROUNDS (telemetry rounds),
DISPLAY, DBUS_SESSION_BUS_ADDRESS and CUPS_SERVER.
"""
import ctypes
import datetime
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

WORK, BUILD, ROUNDS = os.environ["WORK"], os.environ["BUILD"], int(os.environ["ROUNDS"])
PROGRAM = os.path.join(BUILD, "src", "drukvink")
DESK = os.path.join(WORK, "desk")
DATA = os.path.join(DESK, "data", "nl.tronkveld.drukvink")
QUEUE = os.path.join(DATA, "telemetry-queue.jsonl")
QUEUE_TMP = QUEUE + ".tmp"
SETTINGS = os.path.join(DATA, "settings.json")
SPOOL_TMP = os.path.join(DESK, "tmp")
IPP_PORT = 6310
DEVICE_URI = "ipp://127.0.0.1:6310/ipp/print"


class Lines:
    """Every line a child process prints, collected by a thread of its own."""

    def __init__(self, process):
        self.lines, self.lock = [], threading.Lock()
        threading.Thread(target=self._read, args=(process.stdout,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait(self, pattern, timeout, start=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.snapshot()[start:]:
                if re.search(pattern, line):
                    return line
            time.sleep(0.05)
        return None


def desktop_environment():
    env = dict(os.environ)
    for name in ("WAYLAND_DISPLAY", "DESKTOP_STARTUP_ID"):
        env.pop(name, None)
    env.update({
        "XDG_RUNTIME_DIR": os.path.join(DESK, "runtime"),
        "XDG_DATA_HOME": os.path.join(DESK, "data"),
        "XDG_CONFIG_HOME": os.path.join(DESK, "config"),
        "XDG_CONFIG_DIRS": os.path.join(DESK, "config-dirs"),
        "XDG_CACHE_HOME": os.path.join(DESK, "cache"),
        "HOME": os.path.join(DESK, "home"),
        "TMPDIR": SPOOL_TMP,
        "TRONKVELD_URL": BASE_URL,
        "PATH": env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin",
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
        "GSETTINGS_BACKEND": "memory",
        "GIO_USE_VFS": "local",
    })
    return env


def prepare_desktop():
    for sub in ("runtime", "data/applications", "config", "config-dirs", "cache", "home", "tmp"):
        os.makedirs(os.path.join(DESK, sub), exist_ok=True)
    os.makedirs(DATA, exist_ok=True)
    os.chmod(os.path.join(DESK, "runtime"), 0o700)
    # The browser: a stand-in default handler that records the job pages it is asked to open.
    opener = os.path.join(DESK, "record-open")
    with open(opener, "w") as out:
        out.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % os.path.join(DESK, "opened.txt"))
    os.chmod(opener, 0o755)
    with open(os.path.join(DESK, "data/applications/bench-opener.desktop"), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Opener\nExec=%s %%u\n"
                  "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" % opener)
    with open(os.path.join(DESK, "data/applications/mimeapps.list"), "w") as out:
        out.write("[Default Applications]\nx-scheme-handler/http=bench-opener.desktop\n"
                  "x-scheme-handler/https=bench-opener.desktop\n")


def set_answer(endpoint, answer):
    url = "%s/stub/answer?endpoint=%s&answer=%s" % (BASE_URL, endpoint, answer)
    urllib.request.urlopen(urllib.request.Request(url, data=b"", method="POST"), timeout=10).read()


def start_program(run):
    log = open(os.path.join(WORK, "program-%s.log" % run), "wb")
    program = subprocess.Popen([PROGRAM], env=desktop_environment(), stdout=log,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    KNOWN_CHILDREN.add(program.pid)
    return program


def wait_in_log(run, pattern, timeout):
    path = os.path.join(WORK, "program-%s.log" % run)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if re.search(pattern.encode(), f.read()):
                return True
        time.sleep(0.05)
    return False


KNOWN_CHILDREN = set()


def orphans():
    """Processes the killed program left behind (its web-view helpers), which this process
    adopted as the subreaper."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in KNOWN_CHILDREN:
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == os.getpid():
            found.append(int(entry))
    return found


def reap_orphans(end_them):
    """Waits for the left-behind helpers (they end once their parent is gone); with `end_them`
    the ones still running are killed by their pid. Answers how many were still running."""
    deadline = time.monotonic() + 5
    while True:
        running = []
        for pid in orphans():
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == 0:
                running.append(pid)
        if not running or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    if end_them:
        for pid in running:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return len(running)


def kill(process):
    process.send_signal(signal.SIGKILL)
    process.wait()
    lingering = reap_orphans(end_them=True)
    if lingering:
        print("   note: %d helper process(es) of the killed program still ran 5 s later" % lingering)


def cups(*args):
    run = subprocess.run(list(args), capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C", PATH=os.environ["PATH"] + ":/usr/sbin"))
    return (run.stdout + run.stderr).strip()


def queue_state():
    """(ids of the valid lines, the invalid lines) of the queue file."""
    ids, invalid = [], []
    try:
        text = open(QUEUE, "rb").read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ids, invalid
    for line in text.split("\n")[:-1] + ([text.split("\n")[-1]] if not text.endswith("\n") else []):
        try:
            event = json.loads(line)
            if isinstance(event, dict) and isinstance(event.get("id"), str):
                ids.append(event["id"])
                continue
        except ValueError:
            pass
        if line:
            invalid.append(line)
    return ids, invalid


def queued_event(event_id):
    return json.dumps({
        "id": event_id, "installId": "bench", "type": "error", "appVersion": "bench",
        "os": "linux", "arch": "x86_64", "code": "bench.queued", "meta": {},
        "occurredAt": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%S.000Z"),
    }, separators=(",", ":"))


def install_id():
    try:
        return json.load(open(SETTINGS)).get("installId")
    except (OSError, ValueError):
        return None


class BrokenRequests:
    """Sends IPP requests whose body never completes, each of which makes the program record an
    "ipp.request" event, while `on` is set."""

    def __init__(self):
        self.on, self.sent = threading.Event(), 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            self.on.wait()
            try:
                with socket.create_connection(("127.0.0.1", IPP_PORT), timeout=1) as s:
                    s.sendall(b"POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Length: 100\r\n\r\n0123456789")
                    s.shutdown(socket.SHUT_WR)
                    s.recv(1024)
                    self.sent += 1
            except OSError:
                pass
            time.sleep(0.02)


def delivered_ids():
    ids = {}
    for line in WEBAPP.snapshot():
        if line.startswith("event "):
            event_id = line.split()[1]
            ids[event_id] = ids.get(event_id, 0) + 1
    return ids


class QueueWatcher:
    """Reads the queue file over and over; every id it ever sees was recorded and must not get
    lost."""

    def __init__(self):
        self.seen, self.lock = set(), threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            ids, _ = queue_state()
            with self.lock:
                self.seen.update(ids)
            time.sleep(0.01)

    def ids(self):
        with self.lock:
            return set(self.seen)


def telemetry_rounds():
    print("1. kill -9 during telemetry delivery, %d rounds" % ROUNDS)
    generator, watcher = BrokenRequests(), QueueWatcher()
    queued_by_us = set()
    caught_rewriting, torn_after_kill, install_ids = 0, 0, set()
    for round_number in range(ROUNDS):
        # Every fourth round the web app refuses with 503, so events pile up as well.
        set_answer("events", "503" if round_number % 4 == 3 else "normal")
        ids, _ = queue_state()
        fresh = [str(uuid.uuid4()) for _ in range(max(0, min(150, 900 - len(ids))))]
        with open(QUEUE, "a") as out:
            out.write("".join(queued_event(i) + "\n" for i in fresh))
        queued_by_us.update(fresh)

        program = start_program("telemetry-%d" % round_number)
        generator.on.set()
        if round_number % 2 == 1:
            # Strike right inside a rewrite: as soon as its temporary file is there.
            deadline = time.monotonic() + 8
            while not os.path.exists(QUEUE_TMP) and time.monotonic() < deadline:
                pass
        else:
            time.sleep(random.uniform(0.3, 3.0))
        kill(program)
        generator.on.clear()
        if os.path.exists(QUEUE_TMP):
            caught_rewriting += 1
        _, invalid = queue_state()
        torn_after_kill += len(invalid)
        install_ids.add(install_id())
    seen_queued = watcher.ids()
    print("   kills: %d, %d of them with a rewrite in progress (the temporary file was there);"
          " invalid queue lines found after kills: %d" % (ROUNDS, caught_rewriting, torn_after_kill))

    # The last start: the web app takes everything; the queue must drain.
    set_answer("events", "normal")
    program = start_program("telemetry-final")
    wait_in_log("telemetry-final", r'Printer "tronkveld" geregistreerd', 60)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and queue_state()[0]:
        time.sleep(0.2)
    remaining, invalid = queue_state()
    seen_queued |= watcher.ids()
    delivered = delivered_ids()
    install_ids.add(install_id())
    must_survive = queued_by_us | seen_queued
    lost = [i for i in must_survive if i not in delivered and i not in remaining]
    duplicates = sum(count - 1 for count in delivered.values() if count > 1)
    program_events = [line for line in WEBAPP.snapshot()
                      if line.startswith("event ") and " bench.queued" not in line]
    print("   events queued by the script: %d; ids ever seen in the queue file: %d; delivered distinct: %d"
          " (%d sent twice: delivered, then killed before the removal); the program's own events"
          " delivered: %d (broken requests sent: %d)"
          % (len(queued_by_us), len(seen_queued), len(delivered), duplicates,
             len(program_events), generator.sent))
    print("   after the last start: %d left queued, %d invalid lines; installId values seen: %d"
          % (len(remaining), len(invalid), len(install_ids - {None})))
    print("   lost events: %d%s" % (len(lost), (" e.g. " + lost[0]) if lost else ""))
    ok = not lost and not invalid and len(install_ids - {None}) == 1
    return program, ok


def spool_dirs():
    return sorted(glob.glob(os.path.join(SPOOL_TMP, "tronkveld-print-*")))


def spool_files():
    return sorted(glob.glob(os.path.join(SPOOL_TMP, "tronkveld-print-*", "*")))


def printer_state():
    return "%s | %s | %s" % (cups("lpstat", "-v", "tronkveld"), cups("lpstat", "-p", "tronkveld"),
                             cups("lpstat", "-a", "tronkveld"))


def one_page_pdf():
    """A valid one-page PDF, so CUPS's pdftopdf has nothing to repair."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
               b"<< /Length 0 >>\nstream\n\nendstream"]
    body, offsets = b"%PDF-1.4\n", []
    for number, obj in enumerate(objects, 1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % number + obj + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return body


def wait_until(check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


def print_job_round(program):
    print("2. kill -9 during a print job (lp through the private CUPS)")
    ok = True
    pdf = os.path.join(WORK, "doc.pdf")
    with open(pdf, "wb") as out:
        out.write(one_page_pdf())
    set_answer("upload", "stall")
    stalled_at = len(WEBAPP.snapshot())
    submitted = cups("lp", "-d", "tronkveld", pdf)
    print("   lp: %s" % submitted)
    cups_job = re.search(r"tronkveld-(\d+)", submitted)
    if not WEBAPP.wait(r"stalled", 90, stalled_at):
        print("   the upload never reached the web app's stand-in; CUPS: %s" % printer_state())
        return program, False
    left = spool_files()
    print("   upload held by the stand-in; spool files now: %s" % [os.path.relpath(f, SPOOL_TMP) for f in left])
    kill(program)
    time.sleep(1)
    print("   after kill -9: spool directories %s, files %d" %
          ([os.path.basename(d) for d in spool_dirs()], len(spool_files())))
    print("   CUPS after the kill: %s" % printer_state())
    print("   CUPS jobs: %s" % (cups("lpstat", "-o", "tronkveld") or "none"))
    old_dirs = spool_dirs()

    set_answer("upload", "normal")
    program = start_program("print-restart")
    registered = wait_in_log("print-restart", r'Printer "tronkveld" geregistreerd', 60)
    # Give CUPS's backend time to try the interrupted job again.
    redone = WEBAPP.wait(r"^upload ", 30, stalled_at)
    time.sleep(1)
    still_there = [d for d in old_dirs if os.path.exists(d)]
    print("   after the restart: registered %s; CUPS: %s" % (registered, printer_state()))
    print("   the interrupted job reached the web app after the restart: %s" % bool(redone))
    if not redone:
        print("   note: the interrupted job is lost; it never reached the web app")
    if cups_job:
        lines = [l for l in open(os.path.join(WORK, "cups/log/error_log"), errors="replace")
                 if "[Job %s]" % cups_job.group(1) in l]
        print("   CUPS's last word on it: %s" % (lines[-1].strip() if lines else "none"))
    print("   spool directories left from the killed run: %d (%s)" %
          (len(still_there), ", ".join(os.path.basename(d) for d in still_there) or "none"))
    at = len(WEBAPP.snapshot())
    print("   lp of a new job: %s" % cups("lp", "-d", "tronkveld", pdf))
    new_job = WEBAPP.wait(r"^upload ", 90, at)
    # The hand-off deletes its spool file and empties the CUPS queue once the upload is done.
    wait_until(lambda: not spool_files() and not cups("lpstat", "-o", "tronkveld"), 15)
    print("   the new job reached the web app: %s; spool files now: %d; CUPS jobs left: %s" %
          (bool(new_job), len(spool_files()), cups("lpstat", "-o", "tronkveld") or "none"))
    uri_kept = DEVICE_URI in cups("lpstat", "-v", "tronkveld")
    enabled = "disabled" not in cups("lpstat", "-p", "tronkveld")
    accepting = "not accepting" not in cups("lpstat", "-a", "tronkveld")
    ok = registered and uri_kept and enabled and accepting and bool(new_job) and not still_there
    return program, ok


def main():
    global BASE_URL, WEBAPP
    # The killed program's helpers become this process's children, so they are reaped here.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    prepare_desktop()
    watcher = subprocess.Popen(["/usr/bin/python3", "tests/gtk/status_notifier_watcher.py"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    watcher_lines = Lines(watcher)
    webapp = subprocess.Popen([os.path.join(BUILD, "bench", "fault_webapp"),
                               os.path.join(WORK, "store")], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    KNOWN_CHILDREN.update((watcher.pid, webapp.pid))
    WEBAPP = Lines(webapp)
    BASE_URL = WEBAPP.wait(r"^http://", 10)
    if not BASE_URL or not watcher_lines.wait(r"ready", 10):
        print("the web app's stand-in or the tray watcher did not start")
        return 1
    program = None
    try:
        program, telemetry_ok = telemetry_rounds()
        program, print_ok = print_job_round(program)
    finally:
        if program is not None and program.poll() is None:
            kill(program)
        for child in (webapp, watcher):
            child.terminate()
            child.wait()
    print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("verdict (telemetry): %s" % ("PASS" if telemetry_ok else "FAIL"))
    print("verdict (print job): %s" % ("PASS" if print_ok else "FAIL"))
    return 0 if telemetry_ok and print_ok else 1


if __name__ == "__main__":
    sys.exit(main())
