"""Starting the real built program for tests, on a fresh folder of its own."""
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PORT = 7788
# How long a transcoder keeps running after its last viewer has left.
LINGER = 5
# How long an RTSP camera's connection stays after its last transcoder.
CAMERA_STAY = 30
HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin_ffmpeg.py")


def program_path():
    path = os.environ.get("PELLUCAM_BIN") or os.path.join(HERE, "..", "..", "build", "pellucam")
    return os.path.abspath(path)


def wait_until(predicate, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_for(what, probe, timeout=10.0, interval=0.05):
    """Polls probe() until it returns something truthy, and returns that; fails after the time-out."""
    value = wait_until(probe, timeout, interval)
    if not value:
        raise AssertionError(f"timed out waiting for {what}")
    return value


def health_exchange(timeout=5, client_closes=False):
    """(seconds taken, whether /health answered "ok") for one request on a connection of its own.
    `client_closes`: the connection stays open for this side to close, so that the service's port
    keeps no TIME_WAIT entries for the next test to meet."""
    started = time.monotonic()
    answer = b""
    closing = b"" if client_closes else b"Connection: close\r\n"
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as sock:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:7788\r\n" + closing + b"\r\n")
            while not answer.endswith(b"ok"):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        pass
    return time.monotonic() - started, answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok")


def health_answers(timeout=5):
    """True when /health answers "ok" within `timeout` seconds."""
    return health_exchange(timeout)[1]


def port_open(host="127.0.0.1", port=PORT):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def pipe_ends(pid):
    """The pipes a process has open, as /proc names them ("pipe:[inode]")."""
    ends = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return ends
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("pipe:"):
            ends.add(target)
    return ends


def transcoder_filters(width):
    """The filters the service gives a transcoder at a width: scaled in limited range, then widened
    to the JPEG's full range."""
    return (f"setpts=N/TB,scale={width}:-1:out_range=tv,format=yuv420p,"
            "lutyuv=y='clip((val-16)*255/219,0,255)':u='clip((val-128)*255/224+128,0,255)'"
            ":v='clip((val-128)*255/224+128,0,255)',setparams=range=pc")


class Service:
    """One running copy of the program in a temp folder, optionally with bin/ffmpeg beside it."""

    def __init__(self, transcoder=STANDIN, env=None, wait_for_port=True, max_open_files=None, stderr=None, args=(),
                 cpus=None):
        """`stderr`: a descriptor for the program's standard error instead of the log file;
        `max_open_files`: the descriptor limit, soft and hard alike, or a (soft, hard) pair;
        `args`: the program's command-line arguments; `cpus`: the CPUs the program and its
        children may run on, all of them if None."""
        self.folder = tempfile.mkdtemp(prefix="pellucam-test-")
        self.records = os.path.join(self.folder, "records")
        os.mkdir(self.records)
        self.binary = os.path.join(self.folder, "pellucam")
        shutil.copy2(program_path(), self.binary)
        if transcoder:
            os.mkdir(os.path.join(self.folder, "bin"))
            os.symlink(transcoder, os.path.join(self.folder, "bin", "ffmpeg"))
        self.stderr_path = os.path.join(self.folder, "stderr.log")
        full_env = dict(os.environ, STANDIN_RECORD_DIR=self.records)
        full_env.update(env or {})
        self._stderr = open(self.stderr_path, "wb")
        def before_exec():
            if max_open_files:
                pair = max_open_files if isinstance(max_open_files, tuple) else (max_open_files, max_open_files)
                resource.setrlimit(resource.RLIMIT_NOFILE, pair)
            if cpus:
                os.sched_setaffinity(0, cpus)

        self.process = subprocess.Popen([self.binary, *args], cwd=self.folder, env=full_env, preexec_fn=before_exec,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self._stderr if stderr is None else stderr)
        if wait_for_port and not wait_until(port_open, 10):
            self.stop()
            raise RuntimeError("the service did not open its port")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def children(self):
        """PIDs of the program's live (non-zombie) and zombie children."""
        live, zombies = [], []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == self.process.pid:
                (zombies if fields[0] == "Z" else live).append(int(entry))
        return live, zombies

    def cpu_seconds(self):
        """User and system time the program has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def _ffmpeg_children(self):
        """(copying camera connections, transcoders at work, transcoders started ahead and waiting)."""
        copies, transcoders, ready = [], [], []
        own_pipes = pipe_ends(self.process.pid)
        for pid in self.children()[0]:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                # One started ahead gets its filters on descriptor 3 when it is put to work; until
                # then the program holds that pipe's other end.
                waiting = b"pipe:3" in args and os.readlink(f"/proc/{pid}/fd/3") in own_pipes
            except OSError:  # gone meanwhile, or no descriptor 3
                waiting = False
                if not os.path.exists(f"/proc/{pid}"):
                    continue
            (copies if b"copy" in args else ready if waiting else transcoders).append(pid)
        return copies, transcoders, ready

    def ffmpeg_roles(self):
        """The live ffmpeg children at work: (copying camera connections, transcoders)."""
        return self._ffmpeg_children()[:2]

    def ready_transcoders(self):
        """The transcoders started ahead of need, waiting for their work."""
        return self._ffmpeg_children()[2]

    def working_children(self):
        """The live children but those waiting to be put to work."""
        copies, transcoders, _ = self._ffmpeg_children()
        return copies + transcoders

    def no_transcoders(self):
        return not self.ffmpeg_roles()[1]

    def no_children(self):
        live, zombies = self.children()
        return not live and not zombies

    def started_transcoders(self):
        import json
        found = []
        for name in os.listdir(self.records):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    found.append(json.load(f))
        return found

    def stop(self):
        """Ends the program; raises when it reported a sanitizer finding or died on its own."""
        # Quit ends it with status 0, a test may have sent SIGTERM; any other ending is a crash.
        died_early = self.process.poll() not in (None, 0, -signal.SIGTERM)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stderr.close()
        # Transcoders outlive a killed program only if it leaked them; end what it started.
        for record in self.started_transcoders():
            try:
                os.kill(record["pid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        log = self.stderr()
        shutil.rmtree(self.folder, ignore_errors=True)
        wait_until(lambda: not port_open(), 5)
        findings = [line for line in log.splitlines()
                    if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line or "runtime error:" in line]
        if findings:
            raise AssertionError("sanitizer findings:\n" + "\n".join(findings[:20]))
        if died_early:
            raise AssertionError(f"the program ended by itself with status {self.process.returncode}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
