#!/usr/bin/env node
// @ts-check
// A stand-in for kelvro-headless that speaks the same protocol, for checking
// the browser test harness without the native host:
//
//   KELVRO_HEADLESS_BIN=e2e/fake_headless.mjs npm run e2e
//
// It serves web/dist on a free loopback port, prints the ready line, accepts
// WebSocket connections on /ipc that carry the token and answers a handful of
// commands: greet, plugin:window|show, plugin:window|is_visible. Every other
// name is answered with "Command <name> not found". It ends on SIGTERM or
// when standard input closes.

import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const token = randomBytes(16).toString("hex");
const csp =
  "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob: asset: http://asset.localhost; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost ws://localhost:* http://localhost:*";
/** @type {Record<string, string>} */
const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".ico": "image/x-icon",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};
const virtualWindow = { visible: false };

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  const path = url.pathname === "/" ? "/index.html" : url.pathname;
  const file = normalize(join(dist, path));
  if (!file.startsWith(dist + "/")) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream", "content-security-policy": csp });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});

const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  if (url.pathname !== "/ipc" || url.searchParams.get("token") !== token) {
    socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on("message", (data) => {
      /** @type {{ id: number, cmd: string, args: Record<string, unknown> }} */
      const frame = JSON.parse(String(data));
      /** @param {unknown} value */
      const ok = (value) => ws.send(JSON.stringify({ id: frame.id, ok: true, value }));
      /** @param {string} error */
      const fail = (error) => ws.send(JSON.stringify({ id: frame.id, ok: false, error }));
      switch (frame.cmd) {
        case "greet":
          ok(`Hello, ${frame.args.name}! You've been greeted from the host!`);
          break;
        case "plugin:window|show":
          virtualWindow.visible = true;
          ok(null);
          break;
        case "plugin:window|is_visible":
          ok(virtualWindow.visible);
          break;
        default:
          fail(`Command ${frame.cmd} not found`);
      }
    });
  });
});

server.listen(0, "127.0.0.1", () => {
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  process.stdout.write(`KELVRO_HEADLESS http://127.0.0.1:${port}/?token=${token}\n`);
});

const stop = () => {
  for (const client of wss.clients) client.terminate();
  server.close(() => process.exit(0));
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
