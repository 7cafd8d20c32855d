#!/usr/bin/python3
"""Prints a one-page document to a printer the way an ordinary GTK 3 application does.

    DISPLAY=:5 CUPS_SERVER=/tmp/drukvink-cupsd-XXXXXX/cups.sock \\
        tests/support/gtk_print.py PRINTER [--timeout SECONDS] [--title TITLE]

Run it with /usr/bin/python3 (the shebang's), whose modules include Debian's python3-gi.
A Gtk.PrintOperation runs with action PRINT (no dialog) on the named printer, so the job goes
through GTK's CUPS backend to whatever scheduler CUPS_SERVER names. The operation runs
synchronously: GTK reports it done only after its backend has handed the document to the
scheduler, or failed to.

Prints what GTK reported, one fact a line ("result: APPLY", "status: FINISHED", ...), and exits
  0  done with result APPLY and status FINISHED: the scheduler took the job;
  1  done with any other result or status (FINISHED_ABORTED, an error: its text is printed),
     or GTK chose another printer than the one named (the operation is then cancelled);
  2  wrong arguments or no display;
  3  nothing reported within the time limit;
  4  GTK opened a window of its own (it asks for a password when the scheduler answers
     401 Unauthorized); the window's text is printed.
"""

import argparse
import os
import sys
import threading

os.environ.setdefault("NO_AT_BRIDGE", "1")  # no accessibility bus in a test session

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_TIMEOUT, EXIT_ASKED = 0, 1, 2, 3, 4


def say(text):
    print(text, flush=True)


def finish(code):
    # os._exit: a nested main loop inside Gtk.PrintOperation.run may still be running.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


def window_texts(widget):
    """Every label's text in a window, in order."""
    texts = []
    if isinstance(widget, Gtk.Label) and widget.get_text():
        texts.append(widget.get_text())
    if isinstance(widget, Gtk.Container):
        for child in widget.get_children():
            texts.extend(window_texts(child))
    return texts


def watch_for_windows():
    for window in Gtk.Window.list_toplevels():
        if window.get_visible() and window.get_window_type() == Gtk.WindowType.TOPLEVEL:
            say(f"window: {window.get_title() or '(untitled)'}")
            for text in window_texts(window):
                say(f"window text: {text}")
            finish(EXIT_ASKED)
    return GLib.SOURCE_CONTINUE


def draw_page(operation, context, page_number, title):
    cr = context.get_cairo_context()
    cr.set_source_rgb(0, 0, 0)
    cr.select_font_face("Sans")
    cr.set_font_size(14)
    cr.move_to(72, 72)
    cr.show_text(title)
    cr.rectangle(72, 96, context.get_width() - 144, 2)
    cr.fill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("printer")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--title", default="Drukvink test page")
    args = parser.parse_args()

    if not Gtk.init_check(sys.argv[:1])[0]:
        print("gtk_print: cannot open the display", os.environ.get("DISPLAY"), file=sys.stderr)
        return EXIT_USAGE

    # Bounded even when GTK blocks inside its own main loop: the timer runs on a thread.
    def too_late():
        say(f"timeout: nothing reported within {args.timeout:g} s")
        finish(EXIT_TIMEOUT)

    timer = threading.Timer(args.timeout, too_late)
    timer.daemon = True
    timer.start()

    settings = Gtk.PrintSettings()
    settings.set_printer(args.printer)

    operation = Gtk.PrintOperation()
    operation.set_print_settings(settings)
    operation.set_n_pages(1)
    operation.set_job_name(args.title)
    operation.set_allow_async(False)
    operation.set_show_progress(False)
    operation.connect("draw-page", draw_page, args.title)
    reported = {}

    def status_changed(op):
        say(f"status-changed: {op.get_status().value_nick} ({op.get_status_string()})")
        # GTK takes another printer when it finds none of the name asked for; the job must
        # not reach that one.
        chosen = op.get_print_settings().get_printer() if op.get_print_settings() else None
        if chosen and chosen != args.printer and "other printer" not in reported:
            reported["other printer"] = chosen
            say(f"printer: GTK chose {chosen!r}, not {args.printer!r}; cancelling")
            op.cancel()

    operation.connect("status-changed", status_changed)

    def done(op, result):
        reported["done"] = result

    operation.connect("done", done)
    GLib.timeout_add(100, watch_for_windows)

    failed = None
    try:
        # An error the operation records comes back raised, with result ERROR.
        result = operation.run(Gtk.PrintOperationAction.PRINT, None)
    except GLib.Error as error:
        result = Gtk.PrintOperationResult.ERROR
        failed = error
    status = operation.get_status()
    say(f"done: {reported['done'].value_nick if 'done' in reported else 'not emitted'}")
    say(f"result: {result.value_name.removeprefix('GTK_PRINT_OPERATION_RESULT_')}")
    say(f"status: {status.value_name.removeprefix('GTK_PRINT_STATUS_')}")
    say(f"status string: {operation.get_status_string()}")
    if failed is not None:
        say(f"error: {failed.domain}:{failed.code}: {failed.message}")
    if failed is None and "other printer" not in reported and \
            result == Gtk.PrintOperationResult.APPLY and status == Gtk.PrintStatus.FINISHED:
        return EXIT_DONE
    return EXIT_FAILED


if __name__ == "__main__":
    try:
        finish(main())
    except GLib.Error as error:
        say(f"error: {error.domain}:{error.code}: {error.message}")
        finish(EXIT_FAILED)
