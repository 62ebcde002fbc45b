"""Starts the studio with its window, reads the box it shows through the accessibility bus (as a
screen reader would), closes it the way the first argument says ("button": its button, as the
user would; "signal": SIGTERM, as a logout would), and prints what it saw as JSON:
{"texts": [...], "closed": bool, "exit": code, "stderr": text}. Run inside a session bus of its
own (dbus-run-session). The studio is stopped by its process id should it outstay the deadline."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def below(accessible):
    found = [accessible]
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            found += below(child)
    return found


def the_box(pid):
    """The labels and the buttons of the program's window, once it shows both."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            found = below(app)
        except gi.repository.GLib.Error:
            continue
        labels = [a.get_name() for a in found if a.get_role() == Atspi.Role.LABEL]
        buttons = [a for a in found if a.get_role() == Atspi.Role.PUSH_BUTTON]
        if labels and buttons:
            return labels, buttons
    return None, None


def main():
    how, data, program, *args = sys.argv[1:]
    env = dict(os.environ, ZORQ_DATA_DIR=data, GDK_BACKEND="x11")
    env.pop("NO_AT_BRIDGE", None)
    seen = {"texts": [], "closed": False, "exit": None, "stderr": ""}
    with tempfile.TemporaryFile(mode="w+") as errors:
        studio = subprocess.Popen([program, *args], env=env, stdout=subprocess.DEVNULL, stderr=errors)
        try:
            deadline = time.monotonic() + 120
            while studio.poll() is None and time.monotonic() < deadline:
                labels, buttons = the_box(studio.pid)
                if labels:
                    seen["texts"] = labels
                    if how == "button":
                        buttons[0].do_action(0)
                    else:
                        studio.send_signal(signal.SIGTERM)
                    seen["closed"] = True
                    break
                time.sleep(0.1)
            seen["exit"] = studio.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if studio.poll() is None:
                studio.kill()
                studio.wait()
        errors.seek(0)
        seen["stderr"] = errors.read()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
