// A small HTTP service on loopback that a test points the stand-in at (a model service written
// from its public wire format): each request's body is read whole and handed to the answer.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export type Answer = (req: IncomingMessage, body: string, res: ServerResponse) => void | Promise<void>;

export class LoopbackService {
  readonly #answer: Answer;
  #server: Server | null = null;

  constructor(answer: Answer) {
    this.#answer = answer;
  }

  /** Starts listening; answers the base address ("http://127.0.0.1:<port>/v1"). */
  async start(): Promise<string> {
    this.#server = createServer((req, res) => void this.#read(req, res));
    await new Promise<void>((resolve) => this.#server!.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${(this.#server.address() as AddressInfo).port}/v1`;
  }

  async stop(): Promise<void> {
    this.#server?.closeAllConnections();
    await new Promise((resolve) => this.#server?.close(resolve));
  }

  async #read(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let body = "";
    for await (const part of req) body += String(part);
    await this.#answer(req, body, res);
  }
}
