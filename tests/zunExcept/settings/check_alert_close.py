#!/usr/bin/python3
"""Closing the progress alert costs no wait in Wine's X11 driver. Without a window manager, the driver hides a
window it manages (one with a caption, or one that was activated) only after the manager confirms it, and
gives up after 2 s with the note "wait_for_withdrawn_state ... wait timed out" on its "event" channel. The
alert child shows an activated alert and closes it from its own thread and from another one: no such note.
The control, an ordinary captioned window destroyed as usual, shows that the note is printed where it applies.
  check_alert_close.py --child PrgrAlertChild.exe --wine-env tools/wine-env.sh"""
import argparse
import os
import subprocess
import sys

NOTE = "wait_for_withdrawn_state"


def run(wine_env, child, mode):
    # The build's Wine environment, with the driver's "event" notes on.
    command = 'source "$1"; export WINEDEBUG=-all,fixme+event; exec wine "$2" "$3"'
    p = subprocess.run(["bash", "-c", command, "bash", wine_env, child, mode], capture_output=True, text=True,
                       errors="replace", env=dict(os.environ), timeout=120)
    waits = [l for l in p.stderr.splitlines() if NOTE in l]
    return p.returncode, waits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", required=True)
    ap.add_argument("--wine-env", required=True)
    a = ap.parse_args()
    failed = False
    rc, waits = run(a.wine_env, a.child, "plain")
    if rc != 0 or not waits:
        print("control: exit %d, %d timed-out waits; the driver's note is not seen, nothing can be checked" %
              (rc, len(waits)))
        failed = True
    rc, waits = run(a.wine_env, a.child, "close")
    if rc != 0:
        print("alert child: exit %d" % rc)
        failed = True
    for w in waits:
        print("closing the alert waited for the window manager: " + w)
        failed = True
    if not failed:
        print("ok: the control waited, closing the alert twice did not")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
