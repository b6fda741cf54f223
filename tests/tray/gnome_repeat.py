#!/usr/bin/python3
"""Repeats what GNOME's AppIndicator extension got wrong most often, and counts: cold starts with
the program started 0-3 s after the extension's watcher appears (as autostart does), and the
extension turned off and on again (as each screen lock does). Run by hand, in a network namespace
of its own, as root (the shell's mount namespace needs it):

    tests/support/in_netns.sh /usr/bin/python3 tests/tray/gnome_repeat.py [COLD_STARTS] [CYCLES]

PELLUCAM_BIN chooses the program (default: build/pellucam). Prints one line per attempt and the
counts at the end. Each attempt waits at most 20 s for the item.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import gnome_session  # noqa: E402

gnome_session.enter_mount_namespace()

from gnome_session import APPINDICATOR, GnomeShell, wait  # noqa: E402
from service import Service, port_open, wait_for  # noqa: E402

ITEM_TIMEOUT = 20.0


def shown_within(shell, timeout):
    """Seconds until the item showed in the top bar, or None."""
    start = time.monotonic()
    try:
        wait("the item", shell.item, timeout=timeout, interval=0.2)
    except AssertionError:
        return None
    return time.monotonic() - start


def cold_starts(count):
    shown = 0
    for attempt in range(count):
        delay = 3.0 * attempt / max(1, count - 1)
        wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
        shell = GnomeShell()
        try:
            shell.start()
            wait("the extension's watcher", shell.watcher_runs, timeout=30, interval=0.05)
            time.sleep(delay)
            service = Service(env=shell.env)
            try:
                took = shown_within(shell, ITEM_TIMEOUT)
                shown += took is not None
                null_error = "Argument two may not be null" in shell.shell_log()
                print(f"cold start {attempt + 1}: program {delay:.1f} s after the watcher: "
                      f"{'shown after %.1f s' % took if took is not None else 'MISSING'}"
                      f"{' (shell logged the null-argument error)' if null_error else ''}", flush=True)
            finally:
                service.stop()
        finally:
            shell.close()
    return shown


def extension_cycles(count):
    wait_for("port 7788 to be free", lambda: not port_open(), timeout=15)
    shell = GnomeShell()
    back = 0
    try:
        shell.start()
        wait("the extension's watcher", shell.watcher_runs, timeout=30)
        service = Service(env=shell.env)
        try:
            if shown_within(shell, ITEM_TIMEOUT) is None:
                print("the item did not show before the first cycle", flush=True)
                return 0
            for cycle in range(count):
                shell.set_extension(APPINDICATOR, False)
                wait("the watcher to go", lambda: not shell.watcher_runs(), timeout=10)
                time.sleep(0.5 * (cycle % 3))
                shell.set_extension(APPINDICATOR, True)
                took = shown_within(shell, ITEM_TIMEOUT)
                back += took is not None
                print(f"extension cycle {cycle + 1}: "
                      f"{'back after %.1f s' % took if took is not None else 'MISSING'}", flush=True)
            if service.process.poll() is not None:
                print("the program ended during the cycles", flush=True)
        finally:
            service.stop()
    finally:
        shell.close()
    return back


def main():
    starts = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    shown = cold_starts(starts)
    back = extension_cycles(cycles)
    print(f"cold starts: item shown in {shown} of {starts}")
    print(f"extension off and on: item back in {back} of {cycles}")
    return 0 if shown == starts and back == cycles else 1


if __name__ == "__main__":
    sys.exit(main())
