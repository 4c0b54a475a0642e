// A stand-in backend of one test's own that the test can stop and start again, reached by
// that test's host as the compiled-in origin (127.0.0.1:5212).
//
// The run's shared backend owns port 5212, and the host's HTTP grant allows no other plain
// http port, so the test's host is started with `http_proxy` pointing at a small forwarding
// proxy of the test: the host's HTTP service (libcurl) sends every backend request there, and
// the proxy passes it on to the private backend on a free port. "Stopping the backend" stops
// the backend process and closes the proxy's port, so the host meets exactly what a user
// meets when the backend is away: the connection is refused.
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BackendControl } from "../test/control_client";
import { BACKEND_READY, SMS_CODE, start, stop, type Started } from "../test/host_processes";
import { program } from "./programs";

export interface PrivateBackendOptions {
  /** Minimum seconds between two codes for one phone (the backend's default is 60). */
  smsInterval?: number;
}

export class PrivateBackend {
  readonly controlToken = `away-${randomUUID()}`;
  private readonly dir = mkdtempSync(join(tmpdir(), "kelvro-away-"));
  private backend: Started | null = null;
  private backendOrigin = "";
  private proxy: http.Server | null = null;
  private proxyPort = 0;

  constructor(private readonly options: PrivateBackendOptions = {}) {}

  /** The value of `http_proxy` for the host: every backend request comes here. */
  get proxyUrl(): string {
    if (!this.proxyPort) throw new Error("the proxy has not been started");
    return `http://127.0.0.1:${this.proxyPort}`;
  }

  /** The control API of the running backend. */
  control(): BackendControl {
    if (!this.backend) throw new Error("the private backend is stopped");
    return new BackendControl(this.backendOrigin, this.controlToken);
  }

  /** Starts the backend (its accounts and tokens kept in a state file across restarts) and opens the proxy. */
  async start(): Promise<void> {
    const args = [
      "--port", "0",
      "--state", join(this.dir, "state.json"),
      "--sms-code", SMS_CODE,
      "--sms-interval", String(this.options.smsInterval ?? 0),
      "--control-token", this.controlToken,
    ];
    this.backend = await start("private-backend", program("KELVRO_BACKEND_BIN"), args, process.env, BACKEND_READY);
    this.backendOrigin = this.backend.match[1]!;
    await this.openProxy();
  }

  private async openProxy(): Promise<void> {
    if (this.proxy) return;
    const server = http.createServer((req, res) => this.forward(req, res));
    await new Promise<void>((resolve, reject) => {
      server.once("error", reject);
      // The same port after a restart: the host keeps using the address it was given.
      server.listen(this.proxyPort, "127.0.0.1", () => resolve());
    });
    this.proxyPort = (server.address() as AddressInfo).port;
    this.proxy = server;
  }

  /** Stops the backend and closes the proxy's port: connections to the backend are refused. */
  async stop(): Promise<void> {
    const server = this.proxy;
    this.proxy = null;
    if (server) {
      await new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    }
    const backend = this.backend;
    this.backend = null;
    if (backend) await stop(backend.child, () => backend.child.kill("SIGTERM"));
  }

  async dispose(): Promise<void> {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Passes one proxied request on to the backend; without a backend the connection just ends. */
  private forward(req: http.IncomingMessage, res: http.ServerResponse): void {
    if (!this.backend) {
      req.socket.destroy();
      return;
    }
    const target = new URL(req.url ?? "/", "http://127.0.0.1");
    const backend = new URL(this.backendOrigin);
    const upstream = http.request(
      {
        host: backend.hostname,
        port: backend.port,
        method: req.method,
        path: target.pathname + target.search,
        headers: { ...req.headers, host: backend.host },
      },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      },
    );
    upstream.on("error", () => req.socket.destroy());
    req.pipe(upstream);
  }
}

/** The environment of a host that reaches the backend through `backend`'s proxy. */
export function behindProxy(env: NodeJS.ProcessEnv, backend: PrivateBackend): NodeJS.ProcessEnv {
  const out: NodeJS.ProcessEnv = { ...env, http_proxy: backend.proxyUrl };
  for (const name of ["no_proxy", "NO_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) delete out[name];
  return out;
}
