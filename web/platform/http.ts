// HTTP requests of the front end, through the host's HTTP service (the page itself opens no
// network connection). `fetch` answers a Response-like object whose body streams piece by
// piece as the network delivers it.
//
// Wire protocol (docs/services.md, "http"):
//   plugin:http|fetch            {method, url, headers: [[name, value]], body: Base64 | null | bodyText | bodyPieces, redirect, send} -> rid
//     (a text body goes as `bodyText`, in the frame as it stands; bytes go as Base64; a body of
//     `TextPieces` as `bodyPieces`, its kept texts sent once and named after; `send`: the
//     request goes out at once, without waiting for `fetch_send`)
//   plugin:http|fetch_send       {rid} -> {status, statusText, headers, url, rid}
//   plugin:http|fetch_read_body  {rid} -> {data: Base64, done}
//   plugin:http|fetch_cancel     {rid}    plugin:http|fetch_cancel_body {rid}
//   plugin:http|fetch_save_body  {rid, path, limit?, onProgress?} -> {bytes, complete}
import { base64ToBytes, bytesToBase64 } from "./base64";
import { Channel } from "./channel";
import * as fs from "./fs";
import { callService } from "./service";

/**
 * A text the host keeps once it has been sent in a body, so that later bodies name it instead of
 * sending it again: the unchanging part of a page's requests (a model request's tools). Kept
 * for the page's life, a few at a time.
 */
export class KeptText {
  static #made = 0;
  readonly id = `kept-${(KeptText.#made += 1)}-${Math.random().toString(36).slice(2, 10)}`;
  constructor(readonly text: string) {}
}

const pieceText = (p: string | KeptText): string => (typeof p === "string" ? p : p.text);

/** A text body in pieces, some of them kept by the host; sent as the pieces joined. */
export class TextPieces {
  constructor(readonly pieces: readonly (string | KeptText)[]) {}

  text(): string {
    return this.pieces.map(pieceText).join("");
  }
}

export interface FetchRequest {
  method: string;
  url: string;
  headers: [string, string][];
  /** Bytes, or text (sent as its UTF-8 bytes), whole or in pieces. */
  body: Uint8Array | string | TextPieces | null;
  redirect: "follow" | "manual";
}

export interface FetchHead {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

/** What `fetch` needs of the host; tests hand in a fake. Errors reject with the host's text. */
export interface HttpTransport {
  /** Opens the request; it may go out at once (`send` then only waits for the head; a cancel still ends it). */
  open(request: FetchRequest): Promise<number>;
  send(rid: number): Promise<FetchHead>;
  /** The next body bytes (possibly several network pieces at once); `done` after the last. */
  read(rid: number): Promise<{ bytes: Uint8Array; done: boolean }>;
  cancel(rid: number): Promise<void>;
  cancelBody(rid: number): Promise<void>;
  /** Writes the rest of the body into a file on the host (absent: the page writes it). */
  saveBody?(
    rid: number,
    path: string,
    options: { limit?: number; workdir?: string; onProgress?: Channel<{ bytes: number }> },
  ): Promise<BodySaved>;
}

/** The outcome of a body written into a file: `complete` false when the body passed the limit (`bytes` so far). */
export interface BodySaved {
  bytes: number;
  complete: boolean;
}

export interface SaveBodyOptions {
  /** Bytes the body may have; past them the write stops with `complete` false. */
  limit?: number;
  /** The bytes written so far, now and then while the body arrives. */
  onProgress?: (bytes: number) => void;
  /** The working folder the file lies below: it is resolved there, as the file tools' paths are (see `fs.Within`). */
  workdir?: string;
}

export interface HttpRequestInit {
  method?: string;
  headers?: HeadersInit;
  body?: string | TextPieces | Uint8Array | ArrayBuffer | Blob | FormData | null;
  signal?: AbortSignal | null;
  redirect?: "follow" | "manual";
}

const SERVICE = "http";

/** How the host refuses a body that names a text it no longer keeps (a new host, or one given up). */
const KEPT_TEXT_GONE = "the kept text is gone: ";

/** The ids of the texts the host has kept for this page. */
const keptByHost = new Set<string>();

function wireBody(body: FetchRequest["body"]): Record<string, unknown> {
  if (typeof body === "string") return { bodyText: body };
  if (body instanceof TextPieces) {
    return {
      bodyPieces: body.pieces.map((p) => (typeof p === "string" ? p : keptByHost.has(p.id) ? { kept: p.id } : { keep: p.id, text: p.text })),
    };
  }
  return { body: body ? bytesToBase64(body) : null };
}

function openRequest(r: FetchRequest): Promise<number> {
  return callService<number>(SERVICE, "fetch", {
    method: r.method,
    url: r.url,
    headers: r.headers,
    ...wireBody(r.body),
    redirect: r.redirect,
    // `fetch` always asks for the head next: the host puts the request on the network meanwhile.
    send: true,
  });
}

/** The request opened; a body whose kept texts the host has lost is sent again with them whole. */
async function openWithKeptTexts(r: FetchRequest): Promise<number> {
  const kept = r.body instanceof TextPieces ? r.body.pieces.filter((p) => p instanceof KeptText) : [];
  let rid: number;
  try {
    rid = await openRequest(r);
  } catch (err) {
    if (!kept.some((p) => keptByHost.has(p.id)) || !String(err instanceof Error ? err.message : err).includes(KEPT_TEXT_GONE)) throw err;
    for (const p of kept) keptByHost.delete(p.id);
    rid = await openRequest(r);
  }
  for (const p of kept) keptByHost.add(p.id);
  return rid;
}

/** The host's HTTP service. */
export const serviceTransport: HttpTransport = {
  open: openWithKeptTexts,
  send: (rid) => callService<FetchHead>(SERVICE, "fetch_send", { rid }),
  read: async (rid) => {
    const piece = await callService<{ data: string; done: boolean }>(SERVICE, "fetch_read_body", { rid });
    return { bytes: base64ToBytes(piece.data), done: piece.done };
  },
  cancel: (rid) => callService<void>(SERVICE, "fetch_cancel", { rid }),
  cancelBody: (rid) => callService<void>(SERVICE, "fetch_cancel_body", { rid }),
  saveBody: (rid, path, options) =>
    callService<BodySaved>(SERVICE, "fetch_save_body", {
      rid,
      path,
      limit: options.limit ?? null,
      ...(options.workdir !== undefined ? { workdir: options.workdir } : {}),
      onProgress: options.onProgress ?? null,
    }),
};

function abortError(): DOMException {
  return new DOMException("The operation was aborted.", "AbortError");
}

function transportError(err: unknown): Error {
  if (err instanceof Error) return err;
  return new TypeError(typeof err === "string" ? err : String(err));
}

/** Methods matched without regard to case and sent in capitals, as browsers do. */
const STANDARD_METHODS = new Set(["DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"]);

/** Statuses whose reply never has a body. */
const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

/** The request body as the host takes it: text stays text (no copy into bytes), the rest is bytes. */
async function encodeBody(
  body: HttpRequestInit["body"],
  headers: Headers,
): Promise<Uint8Array | string | TextPieces | null> {
  if (body === null || body === undefined) return null;
  if (typeof body === "string" || body instanceof TextPieces) {
    if (!headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
    // A lone surrogate has no UTF-8 form: as bytes it becomes U+FFFD, as a browser sends it.
    if (typeof body === "string") return body.isWellFormed() ? body : new TextEncoder().encode(body);
    return body.pieces.every((p) => pieceText(p).isWellFormed()) ? body : new TextEncoder().encode(body.text());
  }
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (typeof FormData !== "undefined" && body instanceof FormData) {
    // The form is sent exactly as the platform serialises it, with its boundary.
    const encoded = new Response(body);
    const type = encoded.headers.get("content-type");
    if (type && !headers.has("content-type")) headers.set("content-type", type);
    return new Uint8Array(await encoded.arrayBuffer());
  }
  if (typeof Blob !== "undefined" && body instanceof Blob) {
    if (body.type && !headers.has("content-type")) headers.set("content-type", body.type);
    return new Uint8Array(await body.arrayBuffer());
  }
  throw new TypeError("unsupported request body");
}

// A body stream nobody can read any more is cancelled on the host.
//
// What is watched is the stream's underlying source, a plain object of ours that the stream's
// controller holds for as long as anyone can still read the stream (through the stream or
// through a reader of it). The stream object itself is no such mark: it is the platform's
// wrapper of the real stream, and engines collect a wrapper that no script refers to while
// the stream lives on behind a reader, so a finaliser on it would cancel a body in the middle
// of being read.
const abandonedBodies =
  typeof FinalizationRegistry === "undefined"
    ? null
    : new FinalizationRegistry<{ rid: number; transport: HttpTransport; state: { finished: boolean } }>((held) => {
        if (!held.state.finished) held.transport.cancelBody(held.rid).catch(() => undefined);
      });

function bodyStream(
  rid: number,
  transport: HttpTransport,
  signal: AbortSignal | null | undefined,
): ReadableStream<Uint8Array> {
  const state = { finished: false };
  let controllerRef: ReadableStreamDefaultController<Uint8Array> | null = null;
  const onAbort = () => {
    if (state.finished) return;
    finish();
    transport.cancelBody(rid).catch(() => undefined);
    controllerRef?.error(abortError());
  };
  const finish = () => {
    state.finished = true;
    signal?.removeEventListener("abort", onAbort);
  };
  const source: UnderlyingDefaultSource<Uint8Array> = {
    start(controller) {
      controllerRef = controller;
      if (signal?.aborted) onAbort();
      else signal?.addEventListener("abort", onAbort);
    },
    async pull(controller) {
      while (!state.finished) {
        let piece: { bytes: Uint8Array; done: boolean };
        try {
          piece = await transport.read(rid);
        } catch (err) {
          if (state.finished) return; // cancelled or aborted meanwhile
          finish();
          controller.error(transportError(err));
          return;
        }
        if (state.finished) return;
        if (piece.done) finish();
        if (piece.bytes.length > 0) controller.enqueue(piece.bytes);
        if (piece.done) {
          controller.close();
          return;
        }
        if (piece.bytes.length > 0) return;
      }
    },
    cancel() {
      if (state.finished) return;
      finish();
      transport.cancelBody(rid).catch(() => undefined);
    },
  };
  const stream = new ReadableStream<Uint8Array>(source);
  // The held record must not refer to the source, or it would never be collected.
  abandonedBodies?.register(source, { rid, transport, state });
  return stream;
}

/** A body not opened yet: read through a stream on first use, or written into a file by the host. */
export interface LazyBody {
  open(): ReadableStream<Uint8Array>;
  save(path: string, options: SaveBodyOptions): Promise<BodySaved>;
}

/** Writes a body stream into a file from the page, in writes of about 1 MiB. */
async function saveStream(body: ReadableStream<Uint8Array>, target: string, options: SaveBodyOptions): Promise<BodySaved> {
  const writer = await fs.create(target, options.workdir !== undefined ? { workdir: options.workdir } : {});
  const reader = body.getReader();
  let bytes = 0;
  let gathered: Uint8Array[] = [];
  let gatheredBytes = 0;
  const flush = async () => {
    if (gatheredBytes === 0) return;
    const chunk = new Uint8Array(gatheredBytes);
    let at = 0;
    for (const piece of gathered) {
      chunk.set(piece, at);
      at += piece.length;
    }
    gathered = [];
    gatheredBytes = 0;
    await writer.write(chunk);
    options.onProgress?.(bytes);
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      bytes += value.length;
      if (options.limit !== undefined && bytes > options.limit) {
        await reader.cancel().catch(() => undefined);
        return { bytes, complete: false };
      }
      gathered.push(value);
      gatheredBytes += value.length;
      if (gatheredBytes >= 1 << 20) await flush();
    }
    await flush();
    return { bytes, complete: true };
  } catch (err) {
    await reader.cancel().catch(() => undefined);
    throw err;
  } finally {
    reader.releaseLock();
    await writer.close().catch(() => undefined);
  }
}

/** The reply of `fetch`: status, headers and a body that is read once (or cloned first). */
export class HttpResponse {
  readonly status: number;
  readonly statusText: string;
  readonly headers: Headers;
  readonly url: string;
  readonly redirected: boolean;
  #body: ReadableStream<Uint8Array> | null;
  #lazy: LazyBody | null = null;
  #used = false;

  constructor(
    init: { status: number; statusText: string; headers: Headers; url: string; redirected: boolean },
    body: ReadableStream<Uint8Array> | LazyBody | null,
  ) {
    this.status = init.status;
    this.statusText = init.statusText;
    this.headers = init.headers;
    this.url = init.url;
    this.redirected = init.redirected;
    if (body instanceof ReadableStream || body === null) {
      this.#body = body;
    } else {
      this.#body = null;
      this.#lazy = body;
    }
  }

  get ok(): boolean {
    return this.status >= 200 && this.status <= 299;
  }

  get body(): ReadableStream<Uint8Array> | null {
    if (this.#lazy) {
      this.#body = this.#lazy.open();
      this.#lazy = null;
    }
    return this.#body;
  }

  /** True while the reply has a body that nobody has read or written yet (it may not be opened yet). */
  get hasBody(): boolean {
    return this.#lazy !== null || this.#body !== null;
  }

  /**
   * Writes the whole body into a file (created or emptied), on the host where the
   * transport can: the bytes then never pass through the page. Answers the bytes
   * written, with `complete` false when the body passed `limit` (the file then
   * holds only part of it). Rejects with an AbortError when the request's signal
   * aborts, and with the host's text on a failure.
   */
  async saveBody(path: string, options: SaveBodyOptions = {}): Promise<BodySaved> {
    if (this.bodyUsed) throw new TypeError("Response body is already used");
    if (this.#lazy) {
      const lazy = this.#lazy;
      this.#lazy = null;
      this.#used = true;
      return lazy.save(path, options);
    }
    this.#used = true;
    if (!this.#body) {
      await fs.writeFile(path, new Uint8Array(0), options.workdir !== undefined ? { workdir: options.workdir } : {});
      return { bytes: 0, complete: true };
    }
    return saveStream(this.#body, path, options);
  }

  get bodyUsed(): boolean {
    return this.#used || (this.#body?.locked ?? false);
  }

  /** A second reply over the same body: both can be read to the end independently. */
  clone(): HttpResponse {
    if (this.bodyUsed) throw new TypeError("Response body is already used");
    let copy: ReadableStream<Uint8Array> | null = null;
    const body = this.body;
    if (body) {
      const [mine, theirs] = body.tee();
      this.#body = mine;
      copy = theirs;
    }
    return new HttpResponse(
      {
        status: this.status,
        statusText: this.statusText,
        headers: new Headers(this.headers),
        url: this.url,
        redirected: this.redirected,
      },
      copy,
    );
  }

  async bytes(): Promise<Uint8Array> {
    if (this.bodyUsed) throw new TypeError("Response body is already used");
    const body = this.body;
    this.#used = true;
    if (!body) return new Uint8Array(0);
    const reader = body.getReader();
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      total += value.length;
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const b = await this.bytes();
    return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer;
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.bytes());
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T;
  }
}

/** `fetch` over a given transport (the host's by default). */
export function createFetch(transport: HttpTransport) {
  return async function fetchVia(input: string | URL, init: HttpRequestInit = {}): Promise<HttpResponse> {
    const signal = init.signal ?? null;
    if (signal?.aborted) throw abortError();
    const rawMethod = init.method ?? "GET";
    const method = STANDARD_METHODS.has(rawMethod.toUpperCase()) ? rawMethod.toUpperCase() : rawMethod;
    if ((method === "GET" || method === "HEAD") && init.body !== null && init.body !== undefined) {
      throw new TypeError(`a ${method} request cannot have a body`);
    }
    const headers = new Headers(init.headers);
    const body = await encodeBody(init.body, headers);
    if (signal?.aborted) throw abortError();
    const request: FetchRequest = {
      method,
      url: String(input),
      headers: [...headers.entries()],
      body,
      redirect: init.redirect ?? "follow",
    };

    let rid: number;
    try {
      rid = await transport.open(request);
    } catch (err) {
      throw transportError(err);
    }
    if (signal?.aborted) {
      transport.cancel(rid).catch(() => undefined);
      throw abortError();
    }

    const head = await new Promise<FetchHead>((resolve, reject) => {
      let settled = false;
      const onAbort = () => {
        if (settled) return;
        settled = true;
        transport.cancel(rid).catch(() => undefined);
        reject(abortError());
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      transport.send(rid).then(
        (h) => {
          signal?.removeEventListener("abort", onAbort);
          if (settled) {
            transport.cancelBody(h.rid).catch(() => undefined);
            return;
          }
          settled = true;
          resolve(h);
        },
        (err: unknown) => {
          signal?.removeEventListener("abort", onAbort);
          if (settled) return;
          settled = true;
          reject(transportError(err));
        },
      );
    });

    const hasBody = request.method !== "HEAD" && !NULL_BODY_STATUS.has(head.status);
    if (!hasBody) transport.cancelBody(head.rid).catch(() => undefined);
    const responseHeaders = new Headers();
    for (const [name, value] of head.headers) {
      try {
        responseHeaders.append(name, value);
      } catch {
        // a header the platform's Headers cannot hold is left out
      }
    }
    const replyInit = {
      status: head.status,
      statusText: head.statusText,
      headers: responseHeaders,
      url: head.url,
      redirected: head.url !== request.url,
    };
    if (!hasBody) return new HttpResponse(replyInit, null);
    // The body is opened on first use: as a stream, or written into a file by the host.
    // Until then a reply nobody keeps is marked by itself and cancelled on the host.
    const held = { rid: head.rid, transport, state: { finished: false } };
    const token = {};
    const lazy: LazyBody = {
      open: () => {
        abandonedBodies?.unregister(token);
        return bodyStream(head.rid, transport, signal);
      },
      save: (path, options) => {
        abandonedBodies?.unregister(token);
        held.state.finished = true;
        return saveOnHost(head.rid, transport, signal, path, options, lazy);
      },
    };
    const response = new HttpResponse(replyInit, lazy);
    abandonedBodies?.register(response, held, token);
    return response;
  };
}

/** The body written into a file by the host; an abort of the request's signal cancels it. */
function saveOnHost(
  rid: number,
  transport: HttpTransport,
  signal: AbortSignal | null | undefined,
  path: string,
  options: SaveBodyOptions,
  lazy: LazyBody,
): Promise<BodySaved> {
  if (!transport.saveBody) return saveStream(lazy.open(), path, options);
  const save = transport.saveBody.bind(transport);
  return new Promise<BodySaved>((resolve, reject) => {
    let settled = false;
    const progress = options.onProgress
      ? new Channel<{ bytes: number }>((m) => {
          if (!settled) options.onProgress?.(m.bytes);
        })
      : undefined;
    const done = () => {
      settled = true;
      signal?.removeEventListener("abort", onAbort);
      progress?.close();
    };
    const onAbort = () => {
      if (settled) return;
      done();
      transport.cancelBody(rid).catch(() => undefined);
      reject(abortError());
    };
    if (signal?.aborted) {
      onAbort();
      return;
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    save(rid, path, {
      ...(options.limit !== undefined ? { limit: options.limit } : {}),
      ...(options.workdir !== undefined ? { workdir: options.workdir } : {}),
      ...(progress ? { onProgress: progress } : {}),
    }).then(
      (result) => {
        if (settled) return;
        done();
        resolve(result);
      },
      (err: unknown) => {
        if (settled) return;
        done();
        reject(transportError(err));
      },
    );
  });
}

/** Sends a request through the host's HTTP service. */
export const fetch = createFetch(serviceTransport);
