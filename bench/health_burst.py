"""/health during a burst of stream requests to RTSP cameras that never answer, each dropped after
50 ms: starting, killing and reaping ffmpeg one after another must not hold up the thread that
answers. Printed for the whole machine and with the service and its children on two cores, as CI has.
"""
import os

from benchlib import load_text, say
from burst import CLIENTS, DROP_AFTER_S, REQUESTS, SLOW_MS, health_during_burst, summary
from service import Service

TWO_CORES = {0, 1}


def run(cpus):
    service = Service(transcoder=None, cpus=cpus)  # the real ffmpeg, from the search path
    try:
        return health_during_burst(service.no_children)
    finally:
        service.stop()


def health_burst():
    say(f"[burst] /health from a burst of {REQUESTS} streams ({CLIENTS} clients at once) to cameras that never "
        f"answer, each dropped after {DROP_AFTER_S * 1000:.0f} ms, until every ffmpeg is reaped ({load_text()})")
    figures = {}
    for label, cpus in (("all cores", None), ("two cores", TWO_CORES if os.cpu_count() > 2 else None)):
        latencies = run(cpus)
        say(f"    {label}: {summary(latencies)}")
        over = sum(1 for ms in latencies if ms > SLOW_MS)
        key = label.replace(" ", "_")
        figures[f"burst_health_max_ms_{key}"] = f"{max(latencies):.0f}"
        figures[f"burst_health_over_{SLOW_MS}ms_{key}"] = f"{100 * over / len(latencies):.1f}%"
    return figures
