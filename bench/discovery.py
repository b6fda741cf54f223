#!/usr/bin/python3
"""Figures of camera discovery: from the discover request to the list (goal: at most 3 s), and from
the login to each camera's list of streams with the cameras asked in parallel (goal: at most 2 s
per camera), against ONVIF test cameras on two TEST-NET subnets in network namespaces of its own.

usage (as root): bench/discovery.py [CAMERAS]   (default 6 cameras; the build's pellucam, or
PELLUCAM_BIN)
It runs itself inside a fresh network namespace (tests/support/in_netns.sh): nothing is sent on
this machine's own networks."""
import os
import subprocess
import tempfile
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
IN_NETNS = os.path.join(TESTS, "support", "in_netns.sh")

if os.environ.get("DISCOVERY_BENCH_NETNS") != "1":
    os.execve(IN_NETNS, [IN_NETNS, sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
              dict(os.environ, DISCOVERY_BENCH_NETNS="1"))

sys.path.insert(0, os.path.join(TESTS, "discovery"))
sys.path.insert(0, os.path.join(TESTS, "support"))
from discovery_test import CAMERA, PASSWORD, PYTHON, USER, post  # noqa: E402
from service import health_exchange, program_path, wait_for  # noqa: E402
from test_network import SUBNETS, TestNetwork  # noqa: E402

ROUNDS = 3
# What each request costs at the test cameras, as at an embedded camera's web server.
ANSWER_DELAY_MS = 60


def say(text=""):
    print(text, flush=True)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    binary = program_path()
    network = TestNetwork()
    service = None
    try:
        prefixes = list(SUBNETS.values())
        xaddrs = []
        for i in range(count):
            address = f"{prefixes[i % 2]}.{20 + i}"
            host = network.add_host(f"cam-{i}", address)
            host.start(PYTHON, CAMERA, "--address", address, "--user", USER, "--password", PASSWORD,
                       "--uuid", f"urn:uuid:00000000-0000-4000-8000-{i:012d}", "--name", f"Camera {i}",
                       "--answer-delay", str(ANSWER_DELAY_MS))
            xaddrs.append(f"http://{address}:80/onvif/device_service")
        env = dict(os.environ, XDG_CONFIG_HOME=tempfile.mkdtemp(prefix="pellucam-bench-"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        service = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        wait_for("the service to answer", lambda: health_exchange(timeout=1)[1], timeout=15)

        say(f"discovery: {count} ONVIF cameras on two subnets, each request answered after {ANSWER_DELAY_MS} ms")
        discover_times, health_times = [], []
        for _ in range(ROUNDS):
            stop = threading.Event()

            def ask_health():
                while not stop.is_set():
                    health_times.append(health_exchange(timeout=5)[0])
                    time.sleep(0.1)

            asker = threading.Thread(target=ask_health)
            asker.start()
            started = time.monotonic()
            status, answer = post("/discover")
            discover_times.append(time.monotonic() - started)
            stop.set()
            asker.join()
            found = len(answer.get("devices", [])) if status == 200 else 0
            if found != count:
                say(f"  a search found {found} of {count} cameras")
        say(f"  discover request to list: {', '.join(f'{t:.2f}' for t in discover_times)} s "
            f"(goal <= 3 s; the search listens 2.6 s)")
        say(f"  /health while searching: at most {max(health_times) * 1000:.1f} ms over {len(health_times)} asks")

        started = time.monotonic()
        post("/discover/streams", xaddr=xaddrs[0], user=USER, password=PASSWORD)
        alone = time.monotonic() - started
        say(f"  login to streams, one camera alone: {alone:.2f} s")

        for _ in range(ROUNDS):
            times = [None] * count
            results = [None] * count

            def read(i):
                begun = time.monotonic()
                results[i] = post("/discover/streams", xaddr=xaddrs[i], user=USER, password=PASSWORD)
                times[i] = time.monotonic() - begun

            threads = [threading.Thread(target=read, args=(i,)) for i in range(count)]
            begun = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            whole = time.monotonic() - begun
            complete = sum(1 for status, answer in results if status == 200 and len(answer.get("streams", [])) == 3)
            say(f"  login to streams, {count} cameras at once: slowest {max(times):.2f} s, "
                f"median {sorted(times)[count // 2]:.2f} s, all in {whole:.2f} s, {complete}/{count} complete "
                f"(goal <= 2 s per camera)")
        say(f"bench: discovery {max(discover_times):.2f} s, streams {max(times):.2f} s per camera "
            f"with {count} in parallel")
    finally:
        if service:
            service.kill()
            service.wait()
        network.close()


if __name__ == "__main__":
    main()
