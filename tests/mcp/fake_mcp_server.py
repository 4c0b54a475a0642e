#!/usr/bin/env python3
"""A small MCP server over standard streams for the tests, standard library only.

Behaviour is chosen by arguments:
  --tools a,b,c        the tools offered, in order (default: echo,shot,fail); see TOOLS
  --no-tools           no tools capability at all
  --log FILE           append every line received to FILE
  --stderr TEXT        write TEXT to standard error at start (may repeat)
  --stderr-chars N     write N characters of standard error at start (lines of 100)
  --silent             read and log, never answer
  --init-error         answer initialize with an RPC error
  --instructions TEXT  the instructions of the initialize answer
  --ping               after the initialized notification, send a ping request (id 9)
  --ignore-eof         keep running after the end of standard input
  --exit-at-start N    exit with code N before reading anything
  --flood-stdout       write lines that answer nothing to standard output without end

Requests of the method "test/raw" write their params' "lines" verbatim (after "delay"
seconds) and get no answer of their own.
"""
import argparse
import base64
import os
import json
import struct
import sys
import threading
import time
import zlib

def make_png(size=16):
    """A red square, as a real PNG file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\xdc\x26\x26" * size for _ in range(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


PNG = base64.b64encode(make_png()).decode()
SVG = base64.b64encode(b"<svg xmlns='http://www.w3.org/2000/svg'/>").decode()

OBJ = {"type": "object", "properties": {"text": {"type": "string"}}}

TOOLS = {
    "echo": {"description": "Echoes the text back", "annotations": {"readOnlyHint": True, "title": "Echo"}},
    "shot": {"description": "A small picture and its caption", "annotations": {"readOnlyHint": True}},
    "fail": {"description": "Always reports an error", "annotations": {"readOnlyHint": False, "destructiveHint": False}},
    "plain": {"description": ""},
    "draw": {"description": "Text, an svg and an empty text"},
    "res": {"description": "A resource and an unknown item"},
    "nothing": {"description": "Answers no content"},
    "boom": {"description": "Answers an RPC error"},
    "slow": {"description": "Answers after args.seconds"},
    "exit": {"description": "Ends the server with code 1"},
    "notify": {"description": "Sends the notifications, then answers"},
    "grow": {"description": "Adds the tool 'extra' and says the list changed"},
    "doc2048": {"description": "d" * 2048},
    "doc2049": {"description": "e" * 2049},
    "embed": {"description": "Embedded resources (text and bytes) and a resource link"},
    "crash": {"description": "Ends the server with code 2; its last stderr words come from a child"},
    "odd": {"description": 5, "inputSchema": "nope", "annotations": {"readOnlyHint": "yes", "title": 3}},
}

out_lock = threading.Lock()


def write(obj):
    line = obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def answer(req_id, result):
    write({"jsonrpc": "2.0", "id": req_id, "result": result})


def tool_list(names):
    out = []
    for name in names:
        spec = TOOLS[name]
        tool = {"name": name, "description": spec["description"], "inputSchema": spec.get("inputSchema", OBJ)}
        if "annotations" in spec:
            tool["annotations"] = spec["annotations"]
        out.append(tool)
    return out


def call_tool(req_id, name, args, state):
    if name == "echo":
        answer(req_id, {"content": [{"type": "text", "text": "echo: " + str(args.get("text", ""))}]})
    elif name == "shot":
        answer(req_id, {"content": [{"type": "image", "mimeType": "image/png", "data": PNG}, {"type": "text", "text": "a red dot"}]})
    elif name == "draw":
        answer(req_id, {"content": [{"type": "text", "text": "drawn"}, {"type": "image", "mimeType": "image/svg+xml", "data": SVG}, {"type": "text", "text": ""}]})
    elif name == "res":
        answer(req_id, {"content": [{"type": "resource", "resource": {"uri": "file:///x", "mimeType": "text/plain"}}, {"type": "audio"}, 7]})
    elif name == "embed":
        answer(req_id, {"content": [
            {"type": "resource", "resource": {"uri": "file:///notes/today.md", "mimeType": "text/markdown", "text": "# 今日\n- 买菜"}},
            {"type": "resource", "resource": {"uri": "file:///logo.png", "mimeType": "image/png", "blob": PNG}},
            {"type": "resource_link", "uri": "file:///notes/plan.md", "name": "plan.md", "mimeType": "text/markdown"},
        ]})
    elif name == "crash":
        import subprocess
        # A child that holds standard error writes the last words a moment after the exit.
        subprocess.Popen(["sh", "-c", "sleep 0.3; echo 'last words before the crash' >&2"], stdout=subprocess.DEVNULL)
        sys.stderr.write("crashing\n")
        sys.stderr.flush()
        os._exit(2)
    elif name == "fail":
        answer(req_id, {"content": [{"type": "text", "text": "it failed"}] if args.get("text") else [], "isError": True})
    elif name in ("nothing", "plain"):
        answer(req_id, {"content": []})
    elif name == "boom":
        write({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32000, "message": "boom happened"}})
    elif name == "slow":
        def later():
            time.sleep(float(args.get("seconds", 1)))
            answer(req_id, {"content": [{"type": "text", "text": "slow done " + str(args.get("text", ""))}]})

        threading.Thread(target=later, daemon=True).start()
    elif name == "exit":
        sys.stderr.write("exiting on request\n")
        sys.stderr.flush()
        sys.stdout.flush()
        sys.exit(1)
    elif name == "notify":
        write({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "warning", "data": "disk low"}})
        write({"jsonrpc": "2.0", "method": "notifications/message", "params": {"data": {"n": 1}}})
        write({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": "t1", "progress": 2, "total": 5}})
        write({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": 7, "progress": 1}})
        write({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 4}})
        write({"jsonrpc": "2.0", "method": "notifications/custom", "params": {"a": 1}})
        answer(req_id, {"content": [{"type": "text", "text": "notified"}]})
    elif name == "grow":
        state["tools"].append("extra")
        TOOLS.setdefault("extra", {"description": "Added later"})
        answer(req_id, {"content": [{"type": "text", "text": "grown"}]})
        write({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
    else:
        write({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32602, "message": "unknown tool " + str(name)}})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tools", default="echo,shot,fail")
    p.add_argument("--no-tools", action="store_true")
    p.add_argument("--log")
    p.add_argument("--stderr", action="append", default=[])
    p.add_argument("--stderr-chars", type=int, default=0)
    p.add_argument("--silent", action="store_true")
    p.add_argument("--init-error", action="store_true")
    p.add_argument("--instructions")
    p.add_argument("--ping", action="store_true")
    p.add_argument("--ignore-eof", action="store_true")
    p.add_argument("--exit-at-start", type=int)
    p.add_argument("--flood-stdout", action="store_true")
    opts = p.parse_args()

    for text in opts.stderr:
        sys.stderr.write(text + "\n")
    left = opts.stderr_chars
    while left > 0:
        n = min(100, left)
        sys.stderr.write("x" * (n - 1) + "\n")
        left -= n
    sys.stderr.flush()
    if opts.exit_at_start is not None:
        sys.exit(opts.exit_at_start)
    if opts.flood_stdout:
        junk = "x" * 200 + "\n"
        while True:
            sys.stdout.write(junk * 500)

    state = {"tools": [t for t in opts.tools.split(",") if t]}
    log = open(opts.log, "a", encoding="utf-8") if opts.log else None

    for raw in sys.stdin:
        line = raw.rstrip("\n")
        if log:
            log.write(line + "\n")
            log.flush()
        if opts.silent:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if not isinstance(msg, dict):
            continue
        method = msg.get("method")
        req_id = msg.get("id")
        if method == "initialize":
            if opts.init_error:
                write({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32001, "message": "not today"}})
                continue
            caps = {} if opts.no_tools else {"tools": {"listChanged": True}}
            result = {"protocolVersion": "2024-11-05", "capabilities": caps, "serverInfo": {"name": "fake", "version": "1.2"}}
            if opts.instructions is not None:
                result["instructions"] = opts.instructions
            answer(req_id, result)
        elif method == "notifications/initialized":
            if opts.ping:
                write({"jsonrpc": "2.0", "id": 9, "method": "ping"})
        elif method == "tools/list":
            answer(req_id, {"tools": tool_list(state["tools"]), "nextCursor": "page2"})
        elif method == "tools/call":
            params = msg.get("params") or {}
            call_tool(req_id, params.get("name"), params.get("arguments") or {}, state)
        elif method == "test/raw":
            params = msg.get("params") or {}

            def later(params=params):
                time.sleep(float(params.get("delay", 0)))
                for text in params.get("lines", []):
                    write(text)

            threading.Thread(target=later, daemon=True).start()
        elif req_id is not None:
            write({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "no such method"}})

    if opts.ignore_eof:
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    main()
