#!/usr/bin/env python3
"""A scriptable stand-in for the sidecar, for the host's tests.

Everything it receives is appended byte for byte to received-<pid>.bin in $FAKE_SIDECAR_DIR;
its start is recorded in "starts" (one pid a line) and its argv and environment in
env-<pid>.json. A request with method "script" carries the steps to play in "steps"; each
step is an object with one action:

  {"progress": v}            reply {"id", "progress": v}
  {"result": v}              reply {"id", "result": v}
  {"reply": obj}             obj with "id" set to the request's id unless obj has one
  {"line": v}                v as one JSON line, unchanged
  {"raw": text}              text, UTF-8, unchanged (line ends included)
  {"raw_hex": hex}           bytes on standard output
  {"stderr_hex": hex}        bytes on standard error
  {"touch": name}            create the file name (tells the test a point was reached)
  {"wait_file": name}        wait until the test creates the file name
  {"wait_cancel": true}      wait until a cancel line names this request
  {"host_request": obj}      the line {"type": "host_request", ...obj}
  {"wait_host_response": r}  wait for the host response with req_id r
  {"result_from_response": true}  reply with the last host response's "result"
  {"spawn_holder": seconds}  start a process that keeps standard output open
  {"sleep": seconds}
  {"exit": code}             end the process at once

"stream" sends "count" progress replies and then a result; "list_tools" answers the list in
tools.json of $FAKE_SIDECAR_DIR, or [] without that file; a "call" of the tool "script" plays
the steps of its args like a "script" request; "cancel" lines and host responses are only
recorded; any other method answers the request itself.
It ends when its standard input closes, leaving eof-<pid> behind.
"""
import json
import os
import subprocess
import sys
import threading
import time

DIR = os.environ["FAKE_SIDECAR_DIR"]
PID = os.getpid()
OUT = sys.stdout.buffer
OUT_LOCK = threading.Lock()
STATE = threading.Condition()
CANCELLED = set()
RESPONSES = {}


def path(name):
    return os.path.join(DIR, name)


def write(data):
    with OUT_LOCK:
        OUT.write(data)
        OUT.flush()


def send(value):
    write(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")


def wait_for(pred):
    with STATE:
        while not pred():
            STATE.wait(0.05)


def play(req):
    rid = req.get("id")
    last_response = None
    for step in req.get("steps", []):
        (action, arg), = step.items()
        if action == "progress":
            send({"id": rid, "progress": arg})
        elif action == "result":
            send({"id": rid, "result": arg})
        elif action == "reply":
            send({"id": rid, **arg} if "id" not in arg else arg)
        elif action == "line":
            send(arg)
        elif action == "raw":
            write(arg.encode("utf-8"))
        elif action == "raw_hex":
            write(bytes.fromhex(arg))
        elif action == "stderr_hex":
            try:
                sys.stderr.buffer.write(bytes.fromhex(arg))
                sys.stderr.buffer.flush()
            except OSError:
                pass
        elif action == "touch":
            open(path(arg), "w").close()
        elif action == "wait_file":
            while not os.path.exists(path(arg)):
                time.sleep(0.01)
        elif action == "wait_cancel":
            wait_for(lambda: rid in CANCELLED)
        elif action == "host_request":
            send({"type": "host_request", **arg})
        elif action == "wait_host_response":
            wait_for(lambda: arg in RESPONSES)
            last_response = RESPONSES[arg]
        elif action == "result_from_response":
            send({"id": rid, "result": last_response.get("result")})
        elif action == "spawn_holder":
            holder = subprocess.Popen(["sleep", str(arg)], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(path(f"holder-{PID}"), "w") as f:
                f.write(str(holder.pid))
        elif action == "sleep":
            time.sleep(arg)
        elif action == "exit":
            os._exit(arg)


def handle(req):
    method = req.get("method")
    if req.get("type") == "host_response":
        with STATE:
            RESPONSES[req.get("req_id")] = req
            STATE.notify_all()
    elif method == "cancel":
        with STATE:
            CANCELLED.add(req.get("target"))
            STATE.notify_all()
    elif method == "script":
        threading.Thread(target=play, args=(req,), daemon=True).start()
    elif method == "call" and req.get("tool") == "script":
        steps = (req.get("args") or {}).get("steps", [])
        threading.Thread(target=play, args=({"id": req.get("id"), "steps": steps},), daemon=True).start()
    elif method == "stream":
        for i in range(req.get("count", 0)):
            send({"id": req.get("id"), "progress": {"phase": "stdout", "text": str(i)}})
        send({"id": req.get("id"), "result": {"ok": True}})
    elif method == "list_tools":
        tools = []
        if os.path.exists(path("tools.json")):
            with open(path("tools.json")) as f:
                tools = json.load(f)
        send({"id": req.get("id"), "result": tools})
    else:
        send({"id": req.get("id"), "result": req})


def main():
    with open(path("starts"), "a") as f:
        f.write(f"{PID}\n")
    with open(path(f"env-{PID}.json"), "w") as f:
        json.dump({"argv": sys.argv, "env": dict(os.environ)}, f)
    received = open(path(f"received-{PID}.bin"), "ab", buffering=0)
    for raw in iter(sys.stdin.buffer.readline, b""):
        received.write(raw)
        try:
            req = json.loads(raw)
        except ValueError:
            continue
        if isinstance(req, dict):
            handle(req)
    open(path(f"eof-{PID}"), "w").close()
    os._exit(0)


if __name__ == "__main__":
    main()
