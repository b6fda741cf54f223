"""A burst of stream requests to RTSP cameras that never answer, each dropped after a moment, with
/health timed until the service is at rest again: what starting, killing and reaping ffmpeg costs
the thread that answers."""
import socket
import threading
import time
import urllib.parse

from service import PORT, health_exchange

REQUESTS = 400
# Asking at once, as a page with many tiles does.
CLIENTS = 40
DROP_AFTER_S = 0.05
HEALTH_EVERY_S = 0.05
SLOW_MS = 200


def silent_camera():
    """A listening socket that never accepts: connections to it open and then hear nothing."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    return listener


def health_ms(timeout=5):
    """Milliseconds one /health took on a fresh connection, None when it got no "ok"."""
    seconds, ok = health_exchange(timeout, client_closes=True)
    return seconds * 1000 if ok else None


def _drop_after(url, seconds):
    query = urllib.parse.quote(url, safe="")
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            sock.sendall(f"GET /stream?url={query} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
            time.sleep(seconds)
    except OSError:
        pass


def health_during_burst(settled, requests=REQUESTS, clients=CLIENTS, drop_after=DROP_AFTER_S, deadline_s=60):
    """Latencies of /health in milliseconds, sampled from the start of a burst until `settled()`
    says the service is back at rest (or `deadline_s` passed): `requests` streams to cameras that
    never answer, asked by `clients` clients at once, each stream dropped after `drop_after`
    seconds. The cameras stay silent, not gone, until the end, so every ffmpeg is killed and reaped
    by the service. Raises when /health fails to answer at all."""
    listener = silent_camera()
    port = listener.getsockname()[1]
    done = threading.Event()
    latencies, failures = [], []

    def sample():
        while not done.is_set():
            ms = health_ms()
            if ms is None:
                failures.append(ms)
            else:
                latencies.append(ms)
            done.wait(HEALTH_EVERY_S)

    def client(first):
        for index in range(first, requests, clients):
            _drop_after(f"rtsp://127.0.0.1:{port}/silent{index}", drop_after)

    sampler = threading.Thread(target=sample)
    sampler.start()
    stop_at = time.monotonic() + deadline_s
    try:
        threads = [threading.Thread(target=client, args=(first,)) for first in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(max(1, stop_at - time.monotonic()))
        while time.monotonic() < stop_at and not settled():
            time.sleep(0.2)
    finally:
        done.set()
        sampler.join(10)
        listener.close()
    if failures:
        raise AssertionError(f"/health did not answer {len(failures)} times during the burst")
    return latencies


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def summary(latencies):
    over = sum(1 for ms in latencies if ms > SLOW_MS)
    return (f"{len(latencies)} samples, median {percentile(latencies, 0.5):.1f} ms, "
            f"p95 {percentile(latencies, 0.95):.1f} ms, max {max(latencies):.1f} ms, "
            f"{over} over {SLOW_MS} ms ({100 * over / len(latencies):.1f}%)")
