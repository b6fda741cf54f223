"""A stand-in for xdg-open, first on the program's PATH, that records what it is asked to open."""

import os
import shutil
import tempfile

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_xdg_open.sh")
VIEWER_URL = "http://localhost:7788/"


class StandInOpener:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pellucam-opener-")
        os.symlink(STANDIN, os.path.join(self.folder, "xdg-open"))
        self.record = os.path.join(self.folder, "opened")

    def env(self, base=None):
        """`base` (or this process's environment) with the stand-in first on PATH."""
        env = dict(os.environ if base is None else base)
        env["PATH"] = self.folder + os.pathsep + env.get("PATH", os.defpath)
        env["XDG_OPEN_RECORD"] = self.record
        return env

    def opened(self):
        """What the program asked to open, one entry per start of the opener."""
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def forget(self):
        """Starts the record afresh."""
        try:
            os.remove(self.record)
        except FileNotFoundError:
            pass

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)
