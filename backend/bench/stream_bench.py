#!/usr/bin/env python3
"""Time to the first token and to the end of a long streamed answer: read with curl through
kelvro-backend (configured with --models) and read with curl straight from the same
OpenAI-compatible service, alternating, in one run.

    python3 backend/bench/stream_bench.py build/backend/kelvro-backend [ROUNDS] [CHUNKS] [PAUSE_MS]

The service is a small one in this script: CHUNKS deltas of a few characters, PAUSE_MS apart
(a model's pace; 0: as fast as it can write), then usage and [DONE].
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BACKEND = sys.argv[1] if len(sys.argv) > 1 else "build/backend/kelvro-backend"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
CHUNKS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
PAUSE = (float(sys.argv[4]) if len(sys.argv) > 4 else 1.0) / 1000.0


class Service(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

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
            self.wfile.flush()

        for i in range(CHUNKS):
            delta = {"choices": [{"index": 0, "delta": {"content": "第%d段文字。" % i}, "finish_reason": None}]}
            chunk("data: " + json.dumps(delta, ensure_ascii=False) + "\n\n")
            if PAUSE:
                time.sleep(PAUSE)
        chunk('data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n')
        chunk('data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":%d}}\n\n' % CHUNKS)
        chunk("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def post(url, body, token=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read())


def timed(cmd, marker):
    """Seconds to the first chunk holding marker, and to the end of the reply."""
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
                first = time.perf_counter() - t0
    p.wait()
    return first, time.perf_counter() - t0


def main():
    service = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/v1" % service.server_address[1]
    models = "/tmp/stream-bench-models-%d.json" % os.getpid()
    with open(models, "w") as f:
        json.dump({"models": [{"id": "bench", "upstream": {"baseUrl": base, "model": "bench"}}]}, f)
    backend = subprocess.Popen(
        [BACKEND, "--port", "0", "--sms-code", "123456", "--sms-interval", "0", "--models", models],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    origin = backend.stdout.readline().split()[1]
    phone = "13800000001"
    post(origin + "/api/auth/send-sms", {"phone": phone})
    token = post(origin + "/api/auth/verify", {"phone": phone, "code": "123456", "deviceId": "bench"})["data"]["accessToken"]

    chat = {"model": "bench", "messages": [{"role": "user", "content": "讲个长故事"}], "stream": True}
    page = {"modelId": "bench", "messages": [{"role": "user", "content": "讲个长故事"}]}
    curl = ["curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json"]
    direct = curl + ["-d", json.dumps(chat), base + "/chat/completions"]
    through = curl + ["-H", "Authorization: Bearer " + token, "-d", json.dumps(page), origin + "/api/aiproxy/stream"]
    rows = {"direct": [], "through": []}
    for r in range(ROUNDS + 1):
        order = [("direct", direct, b"content"), ("through", through, b"event: text")]
        if r % 2:
            order.reverse()
        for name, cmd, marker in order:
            result = timed(cmd, marker)
            if r > 0:  # the first round warms up
                rows[name].append(result)
    backend.terminate()
    backend.wait()
    service.shutdown()
    os.unlink(models)

    def med(name, i):
        return statistics.median(x[i] for x in rows[name]) * 1000

    print("rounds %d, %d chunks, %.1f ms apart" % (ROUNDS, CHUNKS, PAUSE * 1000))
    for name in ("direct", "through"):
        print("%-8s first token median %.2f ms, end median %.1f ms" % (name, med(name, 0), med(name, 1)))
    firsts = [t[0] - d[0] for t, d in zip(rows["through"], rows["direct"])]
    ends = [t[1] / d[1] for t, d in zip(rows["through"], rows["direct"])]
    print("stand-in adds to the first token: median %.2f ms (pairwise)" % (statistics.median(firsts) * 1000))
    print("stand-in / direct for the whole answer: median %.4f (pairwise)" % statistics.median(ends))


if __name__ == "__main__":
    main()
