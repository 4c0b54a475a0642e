#!/usr/bin/env python3
"""The web page's main thread while the typing benchmark runs: how much of each phase it was
busy, and its stretches of unbroken work, by CPU time.

On a loaded machine a task's wall time is mostly waiting for a core; the kernel's scheduler
statistics of the web process's main thread (/proc/PID/task/PID/schedstat: time on a CPU, time
waiting for one) tell the two apart. Sampled every 10 ms; a stretch is a run of samples in which
the thread was runnable all along (on a CPU or queued for one), and its CPU time is what its
tasks cost. Back-to-back tasks count as one stretch, so the figures are upper bounds for single
tasks.

    tools/main_thread_stretches.py <kelvro binary> -- <benchmark command ...>

The benchmark's lines are passed through; its "round N idle", "round N streaming" and "round N
scrolling" lines end the phases reported (an idle round starts with its 60 keys, about 9.5 s
before its line; a streaming round half a second after the idle line before it; a scrolling
round at the streaming line before it)."""
import os
import re
import subprocess
import sys
import threading
import time

WEB_PROCESS = b"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess"
IDLE_SECONDS = 9.5


def web_process_of(app: str):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if not f.read().startswith(WEB_PROCESS):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                parent = f.read().rsplit(")", 1)[1].split()[1]
            if os.path.realpath(os.readlink(f"/proc/{parent}/exe")) == app:
                return pid
        except OSError:
            continue
    return None


def sample(app: str, samples: list, done: threading.Event) -> None:
    pid = None
    while pid is None and not done.is_set():
        pid = web_process_of(app)
        time.sleep(0.2)
    while not done.is_set():
        try:
            with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
                on_cpu, waiting = f.read().split()[:2]
        except OSError:
            return
        samples.append((time.time(), int(on_cpu), int(waiting)))
        time.sleep(0.01)


def stretches(samples: list, start: float, end: float) -> list:
    """(start, wall seconds, cpu ms) of each run of samples in which the thread was runnable."""
    out, begun, cpu = [], None, 0
    for (t0, c0, w0), (t1, c1, w1) in zip(samples, samples[1:]):
        if t0 < start or t1 > end:
            continue
        if (c1 - c0) + (w1 - w0) >= 0.9 * (t1 - t0) * 1e9:
            if begun is None:
                begun, cpu = t0, 0
            cpu += c1 - c0
        elif begun is not None:
            out.append((begun, t1 - begun, (cpu + c1 - c0) / 1e6))
            begun = None
    return out


def report(name: str, samples: list, start: float, end: float) -> None:
    inside = [s for s in samples if start <= s[0] <= end]
    if len(inside) < 2:
        return
    share = (inside[-1][1] - inside[0][1]) / 1e9 / (inside[-1][0] - inside[0][0])
    found = stretches(samples, start, end)
    longest = max(found, key=lambda s: s[2], default=(start, 0, 0))
    over = [s for s in found if s[2] >= 100]
    print(
        f"[main-thread] {name}: busy {share * 100:.0f} % of {end - start:.1f} s; stretches of 50 ms cpu or more "
        f"{sum(1 for s in found if s[2] >= 50)}, of 100 ms or more {len(over)}; longest {longest[2]:.0f} ms cpu "
        f"({longest[1] * 1000:.0f} ms wall) at {longest[0] - start:.1f} s"
        + (f"; 100 ms or more at {', '.join(f'{s[0] - start:.1f} s ({s[2]:.0f} ms)' for s in over)}" if over else ""),
        flush=True,
    )


def main() -> int:
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    app = os.path.realpath(sys.argv[1])
    samples: list = []
    done = threading.Event()
    sampler = threading.Thread(target=sample, args=(app, samples, done), daemon=True)
    sampler.start()
    bench = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE, text=True)
    last_idle_end = last_stream_end = None
    for line in bench.stdout:
        print(line, end="", flush=True)
        m = re.search(r"round (\d+) (idle|streaming|scrolling)", line)
        if not m:
            continue
        now = time.time()
        if m.group(2) == "idle":
            report(f"round {m.group(1)} idle", samples, now - IDLE_SECONDS, now)
            last_idle_end = now
        elif m.group(2) == "streaming" and last_idle_end is not None:
            report(f"round {m.group(1)} streaming", samples, last_idle_end + 0.5, now)
            last_stream_end = now
        elif m.group(2) == "scrolling" and last_stream_end is not None:
            report(f"round {m.group(1)} scrolling", samples, last_stream_end, now)
    done.set()
    return bench.wait()


if __name__ == "__main__":
    sys.exit(main())
