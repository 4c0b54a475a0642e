#!/usr/bin/env python3
"""A language server for tests, speaking Content-Length frames on stdin/stdout.

Its answers are chosen by command-line arguments (see parse_args). Besides the methods of the
lsp tool it knows a few of its own for client tests:
  test/echo     answers with the request itself
  test/wrongIds answers with a string id and with an id nobody asked for, never with its own
  test/silent   never answers
  test/kill     kills itself with SIGKILL
Any other request gets the error -32601.
"""
import argparse
import json
import os
import signal
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--log", help="append every message received, one JSON line each")
    p.add_argument("--no-initialize", action="store_true", help="never answer initialize")
    p.add_argument("--ignore-eof", action="store_true", help="keep running after the end of input")
    p.add_argument("--request-first", action="store_true", help="send a request of its own (id 1) before answering initialize")
    p.add_argument("--hover", default="markdown", choices=["markdown", "array", "none", "error"])
    p.add_argument("--definition", default="single", choices=["single", "none"])
    p.add_argument("--references", type=int, default=2)
    p.add_argument("--symbols", default="flat:3", help="flat:N, tree:N or none")
    p.add_argument("--workspace-symbols", default="2", help="a count, or error")
    p.add_argument("--rename", default="changes", choices=["changes", "documentChanges", "fileops", "outside", "error"])
    p.add_argument("--formatting", default="upper", choices=["upper", "insert2", "none"])
    p.add_argument("--diagnostics", help="JSON list published for every opened document")
    p.add_argument("--diagnostics-delay", type=float, default=0, help="seconds between the opening and the publishing")
    # Arguments meant for a real server (such as --stdio) are ignored.
    return p.parse_known_args()[0]


ARGS = parse_args()
STDIN = sys.stdin.buffer
STDOUT = sys.stdout.buffer
STATE = {"root": None, "opened": []}
WRITE_LOCK = threading.Lock()


def log(message):
    if ARGS.log:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(message, ensure_ascii=False) + "\n")


def write(message):
    body = json.dumps(message, ensure_ascii=False).encode("utf-8")
    with WRITE_LOCK:
        STDOUT.write(b"Content-Length: %d\r\n\r\n" % len(body))
        STDOUT.write(body)
        STDOUT.flush()


def read_frame():
    length = None
    while True:
        line = STDIN.readline()
        if not line:
            return None
        if line == b"\r\n":
            break
        name, _, value = line.decode("utf-8").partition(":")
        if name.lower() == "content-length":
            length = int(value.strip())
    body = STDIN.read(length or 0)
    return json.loads(body.decode("utf-8"))


def rng(line, start, end=None):
    return {"start": {"line": line, "character": start}, "end": {"line": line, "character": start if end is None else end}}


def location(uri, line, char=0):
    return {"uri": uri, "range": rng(line, char, char + 1)}


def sibling(name):
    return STATE["root"].rstrip("/") + "/" + name


def hover(params):
    if ARGS.hover == "array":
        return {"contents": [{"language": "ts", "value": "let x: number"}, "doc"]}
    if ARGS.hover == "none":
        return None
    pos = params["position"]
    return {"contents": {"kind": "markdown", "value": "hover at %d:%d" % (pos["line"], pos["character"])}}


def symbols(params):
    kind, _, count = ARGS.symbols.partition(":")
    if kind == "none":
        return []
    n = int(count)
    uri = params["textDocument"]["uri"]
    if kind == "flat":
        return [
            {"name": "sym%d" % i, "kind": 12, "location": location(uri, i, 4), "containerName": "outer" if i % 2 else ""}
            for i in range(n)
        ]
    # A tree: parents of (up to) four children each, every node with a selection range.
    nodes = [{"name": "node%d" % i, "kind": 5 if i % 5 == 0 else 6, "range": rng(i, 0, 9), "selectionRange": rng(i, 2, 6),
              "detail": "d%d" % i if i % 3 == 0 else "", "children": []} for i in range(n)]
    roots = []
    for i, node in enumerate(nodes):
        if i % 5 == 0:
            roots.append(node)
        else:
            roots[-1]["children"].append(node)
    return roots


def rename(params):
    uri = params["textDocument"]["uri"]
    pos = params["position"]
    new = params["newName"]
    here = {"range": rng(pos["line"], pos["character"], pos["character"] + 3), "newText": new}
    other = {"range": rng(0, 0, 3), "newText": new}
    if ARGS.rename == "changes":
        return {"changes": {uri: [here], sibling("other.c"): [other]}}
    if ARGS.rename == "documentChanges":
        return {"documentChanges": [
            {"textDocument": {"uri": uri, "version": 1}, "edits": [here]},
            {"kind": "create", "uri": sibling("made.c")},
        ]}
    if ARGS.rename == "fileops":
        return {"documentChanges": [
            {"kind": "create", "uri": sibling("made.c")},
            {"kind": "rename", "oldUri": uri, "newUri": sibling("renamed.c")},
        ]}
    outside = STATE["root"].rstrip("/") + "-outside/victim.c"
    return {"changes": {uri: [here], sibling("other.c"): [other], outside: [other]}}


def formatting(_params):
    if ARGS.formatting == "none":
        return None
    if ARGS.formatting == "insert2":
        return [{"range": rng(0, 0), "newText": "X"}, {"range": rng(0, 0), "newText": "Y"}]
    return [{"range": rng(0, 0, 1), "newText": "A"}]


def workspace_symbols(params):
    if ARGS.workspace_symbols == "error":
        raise LookupError("no index")
    n = int(ARGS.workspace_symbols)
    return [{"name": "%s%d" % (params["query"], i), "kind": 13, "containerName": "mod" if i == 0 else "",
             "location": location(sibling("ws.c"), i)} for i in range(n)]


def answer(message):
    method = message["method"]
    params = message.get("params") or {}
    if method == "initialize":
        STATE["root"] = (params.get("rootUri") or "file:///tmp").rstrip("/")
        return {"capabilities": {"hoverProvider": True}}
    if method == "textDocument/hover":
        if ARGS.hover == "error":
            raise LookupError("hover broke")
        return hover(params)
    if method == "textDocument/definition":
        return None if ARGS.definition == "none" else location(params["textDocument"]["uri"], 0, 4)
    if method == "textDocument/references":
        uri = params["textDocument"]["uri"]
        return [location(uri, i, 2) for i in range(ARGS.references)]
    if method == "textDocument/documentSymbol":
        return symbols(params)
    if method == "workspace/symbol":
        return workspace_symbols(params)
    if method == "textDocument/rename":
        if ARGS.rename == "error":
            raise LookupError("cannot rename here")
        return rename(params)
    if method == "textDocument/formatting":
        return formatting(params)
    if method == "test/echo":
        return message
    raise NotImplementedError("Unhandled method " + method)


def main():
    while True:
        message = read_frame()
        if message is None:
            break
        log(message)
        method = message.get("method")
        if "id" not in message or method is None:
            if method == "textDocument/didOpen" and ARGS.diagnostics:
                publish = {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                           "params": {"uri": message["params"]["textDocument"]["uri"], "diagnostics": json.loads(ARGS.diagnostics)}}
                if ARGS.diagnostics_delay > 0:
                    timer = threading.Timer(ARGS.diagnostics_delay, write, [publish])
                    timer.daemon = True
                    timer.start()
                else:
                    write(publish)
            continue
        mid = message["id"]
        if method == "initialize" and ARGS.request_first:
            write({"jsonrpc": "2.0", "id": 1, "method": "workspace/configuration", "params": {"items": []}})
            write({"jsonrpc": "2.0", "id": 1, "result": {"capabilities": {"bogus": True}}, "method": "window/logMessage"})
        if method == "initialize" and ARGS.no_initialize:
            continue
        if method == "test/silent":
            continue
        if method == "test/kill":
            os.kill(os.getpid(), signal.SIGKILL)
        if method == "test/wrongIds":
            write({"jsonrpc": "2.0", "id": str(mid), "result": "string id"})
            write({"jsonrpc": "2.0", "id": mid + 1000, "result": "unknown id"})
            continue
        try:
            write({"jsonrpc": "2.0", "id": mid, "result": answer(message)})
        except NotImplementedError as err:
            write({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": str(err)}})
        except LookupError as err:
            write({"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": str(err)}})
    if ARGS.ignore_eof:
        while True:
            time.sleep(60)


if __name__ == "__main__":
    main()
