// A model service of a test's own on loopback, written from the public format it speaks:
// a subclass answers each request once its body has arrived.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export abstract class LoopbackService {
  #server: Server | null = null;

  /** Listens on a free port; answers the base URL ("http://127.0.0.1:<port>/v1"). */
  async start(): Promise<string> {
    this.#server = createServer((req, res) => void this.#read(req, res));
    await new Promise<void>((resolve) => this.#server!.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${(this.#server.address() as AddressInfo).port}/v1`;
  }

  async stop(): Promise<void> {
    this.#server?.closeAllConnections();
    await new Promise((resolve) => this.#server?.close(resolve));
  }

  protected abstract answer(req: IncomingMessage, body: string, res: ServerResponse): void;

  async #read(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = "";
    for await (const part of req) body += String(part);
    this.answer(req, body, res);
  }
}
