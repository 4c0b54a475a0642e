#!/usr/bin/env python3
"""The main threads of the web page, of the window's own process and of the X server while the
typing benchmark runs: how much of each phase each was busy, and its stretches of unbroken work.

Each thread is sampled every 10 ms: its state (/proc/PID/task/PID/stat: R when on a CPU or
queued for one) and the kernel's scheduler statistics (/proc/PID/task/PID/schedstat: time on a
CPU, time queued). A stretch is a run of samples in which the thread was runnable; its CPU time
is the schedstat difference between the samples either side of it, taken while the thread
slept. (Schedstat alone does not do: the CPU time of a thread that runs on without being
switched out is not brought up to date until it is, so a long task read as no work at all and
then as one jump.) Back-to-back tasks count as one stretch, so the figures are upper bounds for
single tasks; a stretch's wall time is measured from sample to sample, up to 10 ms either side.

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


def parent_of(pid: str) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[1]


def x_server_of(bench: int):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "Xvfb" and parent_of(pid) == str(bench):
                    return pid
        except OSError:
            continue
    return None


def sample(app: str, bench: int, samples: dict, done: threading.Event) -> None:
    """Samples the main threads of the web process, of the program (the window's own process,
    the web process's parent) and of the X server into samples[name]."""
    pids = {}
    while "web" not in pids and not done.is_set():
        if (web := web_process_of(app)) is not None:
            pids["web"] = web
            pids["window"] = parent_of(web)
        elif (x := x_server_of(bench)) is not None:
            pids["X"] = x
        time.sleep(0.2)
    if "X" not in pids and (x := x_server_of(bench)) is not None:
        pids["X"] = x
    while not done.is_set():
        now = time.time()
        for name, pid in pids.items():
            try:
                with open(f"/proc/{pid}/task/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
                    on_cpu, waiting = f.read().split()[:2]
            except OSError:
                continue
            samples.setdefault(name, []).append((now, int(on_cpu), int(waiting), state == "R"))
        time.sleep(0.01)


def stretches(samples: list, start: float, end: float) -> list:
    """(start, wall seconds, cpu ms) of each run of samples in which the thread was runnable."""
    out, before = [], None
    inside = [s for s in samples if start <= s[0] <= end]
    for prev, cur in zip(inside, inside[1:]):
        if cur[3] and not prev[3]:
            before = prev
        elif not cur[3] and prev[3] and before is not None:
            out.append((before[0], cur[0] - before[0], (cur[1] - before[1]) / 1e6))
            before = None
    return out


def report(name: str, all_samples: dict, start: float, end: float) -> None:
    for thread in ("web", "window", "X"):
        report_thread(thread, name, all_samples.get(thread, []), start, end)


def report_thread(thread: str, name: str, samples: list, start: float, end: float) -> None:
    inside = [s for s in samples if start <= s[0] <= end]
    if len(inside) < 2:
        return
    share = (inside[-1][1] - inside[0][1]) / 1e9 / (inside[-1][0] - inside[0][0])
    found = stretches(samples, start, end)
    longest = max(found, key=lambda s: s[2], default=(start, 0, 0))
    over = [s for s in found if s[2] >= 100]
    print(
        f"[main-thread] {name} {thread}: busy {share * 100:.0f} % of {end - start:.1f} s; stretches of 50 ms cpu or more "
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
    samples: dict = {}
    done = threading.Event()
    bench = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE, text=True)
    sampler = threading.Thread(target=sample, args=(app, bench.pid, samples, done), daemon=True)
    sampler.start()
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
