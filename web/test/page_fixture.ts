// A loopback HTTPS server for the tools that fetch and download by themselves.
// The headless host reaches it under public-looking names ("pages.kelvro.test",
// "files.kelvro.test", "other.kelvro.test") through `--http-test-resolve`, and
// trusts its self-signed certificate through `--http-test-ca`.
//
// Tests describe routes over the fixture's own control path (`/__fixture/`), so a
// route can be added from any process, and read back what the host requested.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request as httpsRequest, createServer, type Server } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const FIXTURE_NAMES = ["pages.kelvro.test", "files.kelvro.test", "other.kelvro.test"] as const;

/** One reply the fixture gives for a path. */
export interface FixtureRoute {
  status?: number;
  headers?: Record<string, string>;
  /** The body as text (UTF-8) or Base64. */
  body?: string;
  bodyBase64?: string;
  /** A body of this many bytes (the letter "x"), written in pieces as the client reads. */
  fillBytes?: number;
  /** No Content-Length: the body goes out chunked. */
  chunked?: boolean;
  /** After this many body bytes the reply stalls until the client goes away. */
  hangAfterBytes?: number;
  /** After this many body bytes the reply waits for `release(path)` (or the client going away), then sends the rest. */
  holdAfterBytes?: number;
  /** The body goes out one byte at a time, each this many milliseconds after the one before. */
  trickleMs?: number;
}

export interface FixtureRequest {
  method: string;
  path: string;
  host: string;
  headers: Record<string, string>;
  /** Body bytes written to this request's reply. */
  bytesSent: number;
  /** The client went away before the reply was complete. */
  aborted: boolean;
  finished: boolean;
}

export interface PageFixtureAddress {
  port: number;
  /** The PEM file of the fixture's certificate (the host's `--http-test-ca`). */
  caFile: string;
}

const PIECE = 64 * 1024;

function makeCertificate(dir: string): { key: string; cert: string; caFile: string } {
  const keyFile = join(dir, "key.pem");
  const caFile = join(dir, "cert.pem");
  const altNames = [...FIXTURE_NAMES.map((n) => `DNS:${n}`), "IP:127.0.0.1"].join(",");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "7", "-subj", "/CN=kelvro test pages"]
      .concat(["-keyout", keyFile, "-out", caFile, "-addext", `subjectAltName=${altNames}`]),
    { stdio: "ignore" },
  );
  return { key: readFileSync(keyFile, "utf8"), cert: readFileSync(caFile, "utf8"), caFile };
}

/** Waits `ms`, or until the client goes away. */
function pause(res: import("node:http").ServerResponse, ms: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const done = () => {
      clearTimeout(timer);
      res.off("close", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    res.once("close", done);
  });
}

export class PageFixture {
  readonly #routes = new Map<string, FixtureRoute>();
  readonly #log: FixtureRequest[] = [];
  /** Replies held by `holdAfterBytes`, by path: what lets each of them go on. */
  readonly #held = new Map<string, (() => void)[]>();
  #server: Server | null = null;
  #dir = "";
  address: PageFixtureAddress = { port: 0, caFile: "" };

  async start(): Promise<PageFixtureAddress> {
    this.#dir = mkdtempSync(join(tmpdir(), "kelvro-pages-"));
    const { key, cert, caFile } = makeCertificate(this.#dir);
    const server = createServer({ key, cert }, (req, res) => {
      const url = new URL(req.url ?? "/", "https://fixture");
      if (url.pathname.startsWith("/__fixture/")) {
        this.#control(url, req, res);
        return;
      }
      const headers: Record<string, string> = {};
      for (const [k, v] of Object.entries(req.headers)) headers[k] = Array.isArray(v) ? v.join(", ") : String(v ?? "");
      const entry: FixtureRequest = {
        method: req.method ?? "GET",
        path: url.pathname + url.search,
        host: headers.host ?? "",
        headers,
        bytesSent: 0,
        aborted: false,
        finished: false,
      };
      this.#log.push(entry);
      res.on("close", () => {
        if (!entry.finished) entry.aborted = true;
      });
      void this.#serve(this.#routes.get(url.pathname), entry, res, url.pathname);
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    this.#server = server;
    const port = (server.address() as { port: number }).port;
    this.address = { port, caFile };
    return this.address;
  }

  /** The host's flags that reach this fixture under its names. */
  hostArgs(): string[] {
    const { port, caFile } = this.address;
    return ["--http-test-ca", caFile, "--http-test-resolve", FIXTURE_NAMES.map((n) => `${n}:${port}:127.0.0.1`).join(",")];
  }

  route(path: string, route: FixtureRoute): void {
    this.#routes.set(path, route);
  }

  /** Lets the held replies of `path` go on, and every later one pass its hold at once. */
  release(path: string): void {
    const route = this.#routes.get(path);
    if (route) this.#routes.set(path, { ...route, holdAfterBytes: undefined });
    for (const resume of this.#held.get(path) ?? []) resume();
    this.#held.delete(path);
  }

  requests(pathPrefix = ""): FixtureRequest[] {
    return this.#log.filter((r) => r.path.startsWith(pathPrefix));
  }

  async stop(): Promise<void> {
    const server = this.#server;
    this.#server = null;
    if (server) {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    }
    if (this.#dir) rmSync(this.#dir, { recursive: true, force: true });
  }

  #control(url: URL, req: import("node:http").IncomingMessage, res: import("node:http").ServerResponse): void {
    const answer = (value: unknown) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (url.pathname === "/__fixture/log") {
      answer(this.requests(url.searchParams.get("path") ?? ""));
      return;
    }
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (piece: string) => (text += piece));
    req.on("end", () => {
      const { path, route } = JSON.parse(text) as { path: string; route: FixtureRoute };
      this.route(path, route);
      answer({ ok: true });
    });
  }

  async #serve(route: FixtureRoute | undefined, entry: FixtureRequest, res: import("node:http").ServerResponse, path: string): Promise<void> {
    if (!route) {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("no such fixture page");
      entry.finished = true;
      return;
    }
    const body =
      route.bodyBase64 !== undefined
        ? Buffer.from(route.bodyBase64, "base64")
        : route.body !== undefined
          ? Buffer.from(route.body, "utf8")
          : null;
    const total = body ? body.length : (route.fillBytes ?? 0);
    const headers: Record<string, string> = { ...route.headers };
    if (!route.chunked && !Object.keys(headers).some((h) => h.toLowerCase() === "content-length")) {
      headers["content-length"] = String(total);
    }
    res.writeHead(route.status ?? 200, headers);
    const filler = Buffer.alloc(PIECE, "x");
    let sent = 0;
    let held = route.holdAfterBytes === undefined;
    while (route.trickleMs !== undefined && sent < total && !res.destroyed) {
      res.write(body ? body.subarray(sent, sent + 1) : filler.subarray(0, 1));
      sent += 1;
      entry.bytesSent = sent;
      await pause(res, route.trickleMs);
    }
    while (sent < total && !res.destroyed) {
      if (!held && sent >= route.holdAfterBytes!) {
        held = true;
        await new Promise<void>((resolve) => {
          this.#held.set(path, [...(this.#held.get(path) ?? []), resolve]);
          res.once("close", resolve);
        });
        continue;
      }
      if (route.hangAfterBytes !== undefined && sent >= route.hangAfterBytes) {
        await new Promise<void>((resolve) => res.once("close", resolve));
        return;
      }
      let n = Math.min(PIECE, total - sent);
      if (route.hangAfterBytes !== undefined) n = Math.min(n, route.hangAfterBytes - sent);
      if (!held) n = Math.min(n, route.holdAfterBytes! - sent);
      const piece = body ? body.subarray(sent, sent + n) : filler.subarray(0, n);
      sent += n;
      entry.bytesSent = sent;
      if (!res.write(piece)) {
        await new Promise<void>((resolve) => {
          const done = () => {
            res.off("drain", done);
            res.off("close", done);
            resolve();
          };
          res.on("drain", done);
          res.on("close", done);
        });
      }
    }
    if (res.destroyed) return;
    if (route.hangAfterBytes !== undefined && sent >= route.hangAfterBytes && sent < total) {
      await new Promise<void>((resolve) => res.once("close", resolve));
      return;
    }
    entry.finished = true;
    res.end();
  }
}

/** What tests in other processes use: routes and the request log over the control path. */
export class PageFixtureClient {
  readonly #ca: string;
  constructor(readonly address: PageFixtureAddress) {
    this.#ca = readFileSync(address.caFile, "utf8");
  }

  /** https://<name>:<port><path> */
  url(path: string, name: (typeof FIXTURE_NAMES)[number] = "pages.kelvro.test"): string {
    return `https://${name}:${this.address.port}${path}`;
  }

  async route(path: string, route: FixtureRoute): Promise<string> {
    await this.#call("POST", "/__fixture/routes", JSON.stringify({ path, route }));
    return this.url(path);
  }

  async requests(pathPrefix = ""): Promise<FixtureRequest[]> {
    return JSON.parse(await this.#call("GET", `/__fixture/log?path=${encodeURIComponent(pathPrefix)}`)) as FixtureRequest[];
  }

  #call(method: string, path: string, body?: string): Promise<string> {
    return new Promise((resolve, reject) => {
      const req = httpsRequest(
        { host: "127.0.0.1", port: this.address.port, path, method, ca: this.#ca, servername: "pages.kelvro.test" },
        (res) => {
          let text = "";
          res.setEncoding("utf8");
          res.on("data", (piece: string) => (text += piece));
          res.on("end", () => resolve(text));
          res.on("error", reject);
        },
      );
      req.on("error", reject);
      req.end(body);
    });
  }
}
