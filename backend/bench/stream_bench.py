#!/usr/bin/env python3
"""Time to the first token and to the end of a long streamed answer: read with curl through
kelvro-backend (configured with --models) and read with curl straight from the same
OpenAI-compatible service, alternating, in one run.

    python3 backend/bench/stream_bench.py build/backend/kelvro-backend [ROUNDS] [CHUNKS] [PAUSE_MS] [BASELINE_BACKEND]

The service is a small one in this script, in a process of its own: CHUNKS deltas of a few
characters on a fixed schedule PAUSE_MS apart (a model's pace; 0: as fast as it can write), then
usage and [DONE]. The schedule is kept against the clock, so a late wake-up of the service does
not push back every later delta, and the service reports how long each answer took it to write:
the two paths are compared on answers the service wrote equally fast.

With BASELINE_BACKEND (another build of kelvro-backend), the run alternates three paths: direct,
through the given build and through the baseline build, each against the same service.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve(chunks, pause):
    """The service's process: prints its port, then answers until it is terminated."""
    spans = []

    class Service(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # as a model service's own server does

        def log_message(self, *args):
            pass

        def do_GET(self):  # per answer so far: when its first delta and its end were written, and its span
            body = json.dumps(spans).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()

            def chunk(data):
                raw = data.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(raw), raw))

            start = time.perf_counter()
            first = None
            for i in range(chunks):
                delta = {"choices": [{"index": 0, "delta": {"content": "第%d段文字。" % i}, "finish_reason": None}]}
                chunk("data: " + json.dumps(delta, ensure_ascii=False) + "\n\n")
                if first is None:
                    first = time.perf_counter()
                if pause:
                    wait = start + (i + 1) * pause - time.perf_counter()
                    if wait > 0:
                        time.sleep(wait)
            chunk('data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n')
            chunk('data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":%d}}\n\n' % chunks)
            chunk("data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
            end = time.perf_counter()
            spans.append({"first": first, "end": end, "span": end - start})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def post(url, body, token=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read())


def timed(cmd, marker):
    """Seconds to the first chunk holding marker and to the end of the reply, from curl's start;
    and the clock's readings when each was read (the same clock as the service's, one machine)."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    first, seen = None, b""
    while True:
        data = os.read(p.stdout.fileno(), 65536)
        if not data:
            break
        if first is None:
            seen += data
            if marker in seen:
                first = time.perf_counter()
    end = time.perf_counter()
    p.wait()
    return {"first": first - t0, "end": time.perf_counter() - t0, "firstAt": first, "endAt": end}


def start_backend(binary, base, models):
    upstream = {"baseUrl": base, "model": "bench"}
    # STREAM_BENCH_KEY set: the model has a key, so every relayed text is searched for it.
    if os.environ.get("STREAM_BENCH_KEY"):
        upstream["apiKeyEnv"] = "STREAM_BENCH_KEY"
    with open(models, "w") as f:
        json.dump({"models": [{"id": "bench", "upstream": upstream}]}, f)
    backend = subprocess.Popen(
        [binary, "--port", "0", "--sms-code", "123456", "--sms-interval", "0", "--models", models],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    origin = backend.stdout.readline().split()[1]
    phone = "13800000001"
    post(origin + "/api/auth/send-sms", {"phone": phone})
    token = post(origin + "/api/auth/verify", {"phone": phone, "code": "123456", "deviceId": "bench"})["data"]["accessToken"]
    return backend, origin, token


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]), float(sys.argv[3]))
        return
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/backend/kelvro-backend"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    chunks = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    pause = (float(sys.argv[4]) if len(sys.argv) > 4 else 1.0) / 1000.0
    baseline = sys.argv[5] if len(sys.argv) > 5 else None

    service = subprocess.Popen([sys.executable, __file__, "--serve", str(chunks), str(pause)],
                               stdout=subprocess.PIPE, text=True)
    service_url = "http://127.0.0.1:%s" % service.stdout.readline().strip()
    base = service_url + "/v1"
    models = "/tmp/stream-bench-models-%d.json" % os.getpid()
    backends = [("through", binary)] + ([("baseline", baseline)] if baseline else [])
    started = {name: start_backend(path, base, models) for name, path in backends}
    os.unlink(models)

    chat = {"model": "bench", "messages": [{"role": "user", "content": "讲个长故事"}], "stream": True}
    page = {"modelId": "bench", "messages": [{"role": "user", "content": "讲个长故事"}]}
    curl = ["curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json"]
    paths = [("direct", curl + ["-d", json.dumps(chat), base + "/chat/completions"], b"content")]
    for name, (_, origin, token) in started.items():
        cmd = curl + ["-H", "Authorization: Bearer " + token, "-d", json.dumps(page), origin + "/api/aiproxy/stream"]
        paths.append((name, cmd, b"event: text"))
    rows = {name: [] for name, _, _ in paths}
    spans = {name: [] for name, _, _ in paths}
    for r in range(rounds + 1):
        order = paths[r % len(paths):] + paths[:r % len(paths)]
        if r % 2:
            order.reverse()
        for name, cmd, marker in order:
            result = timed(cmd, marker)
            with urllib.request.urlopen(service_url + "/spans") as reply:
                span = json.loads(reply.read())[-1]
            if r > 0:  # the first round warms up
                rows[name].append(result)
                spans[name].append(span)
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = {}  # the stand-in's own processor time (user + system), in seconds
    for name, (backend, _, _) in started.items():
        with open("/proc/%d/stat" % backend.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu[name] = (int(fields[11]) + int(fields[12])) / ticks
    for backend, _, _ in started.values():
        backend.terminate()
        backend.wait()
    service.terminate()
    service.wait()

    def med(values):
        return statistics.median(values) * 1000

    def lag(name, what):  # from the service's write to curl's output
        return [t[what + "At"] - s[what] for t, s in zip(rows[name], spans[name])]

    print("rounds %d, %d chunks, %.1f ms apart; load average %.1f" % (rounds, chunks, pause * 1000, os.getloadavg()[0]))
    for name, _, _ in paths:
        print("%-8s from curl's start: first token %.2f ms, end %.1f ms; the service wrote the answer in %.1f ms;"
              " service's write -> curl's output: first token %.3f ms, end %.3f ms (medians)"
              % (name, med(x["first"] for x in rows[name]), med(x["end"] for x in rows[name]),
                 med(s["span"] for s in spans[name]), med(lag(name, "first")), med(lag(name, "end"))))
    for name, _, _ in paths[1:]:
        firsts = [t - d for t, d in zip(lag(name, "first"), lag("direct", "first"))]
        ends = [t["end"] / d["end"] for t, d in zip(rows[name], rows["direct"])]
        print("%-8s adds to the first token: median %.3f ms (pairwise, from the service's write)" % (name, med(firsts)))
        print("%-8s / direct for the whole answer: median %.4f (pairwise)" % (name, statistics.median(ends)))
        # The same without curl's start-up, whose spread is a few per cent of a 2 s answer.
        spans_seen = [(t["endAt"] - t["firstAt"]) / (d["endAt"] - d["firstAt"]) for t, d in zip(rows[name], rows["direct"])]
        print("%-8s / direct from the first token to the end, as curl saw them: median %.4f (pairwise)"
              % (name, statistics.median(spans_seen)))
        print("%-8s processor time: %.1f us a delta (user + system, warm-up round included)"
              % (name, cpu[name] * 1e6 / ((rounds + 1) * chunks)))


if __name__ == "__main__":
    main()
