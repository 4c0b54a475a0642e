import { deliverChannelMessage } from "./channel";
import { isChannelFrame, parseHostFrame, type RequestFrame } from "./frames";
import {
  TEXT_CONNECT_FAILED,
  TEXT_NO_HOST,
  selectTransport,
  type HostWindow,
  type Transport,
  type TransportFactory,
  type TransportKind,
} from "./transport";

interface Waiting {
  resolve(value: unknown): void;
  reject(error: string): void;
}

/** The largest request frame the host reads, in UTF-8 bytes (a larger one ends the connection). */
export const FRAME_LIMIT_BYTES = 64 * 1024 * 1024;

/** The UTF-8 length of a text, counted only once it may pass `limit`. */
function utf8LengthPast(text: string, limit: number): number | null {
  if (text.length * 3 <= limit) return null;
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i += 1;
    } else bytes += 3;
  }
  return bytes > limit ? bytes : null;
}

/** The refusal of a call whose frame would pass the host's frame limit. */
export function frameTooLargeText(cmd: string, bytes: number, limit: number): string {
  return `命令 ${cmd} 的参数过大:请求有 ${bytes} 字节,超过与宿主程序之间单帧 ${limit} 字节的上限,未发送`;
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/**
 * One connection to the host: numbers the requests, relates each answer to its
 * call and hands channel messages to their channels.
 */
export class IpcClient {
  readonly #transport: Transport | null;
  readonly #waiting = new Map<number, Waiting>();
  #lastId = 0;
  #closedReason: string | null = null;
  readonly #frameLimit: number;

  /** `frameLimit`: the largest frame sent, FRAME_LIMIT_BYTES unless a test lowers it. */
  constructor(connect: TransportFactory | null, options: { frameLimit?: number } = {}) {
    this.#frameLimit = options.frameLimit ?? FRAME_LIMIT_BYTES;
    let transport: Transport | null = null;
    if (connect) {
      try {
        transport = connect({
          receive: (frames) => this.receive(frames),
          closed: (reason) => this.#close(reason),
        });
      } catch (err) {
        console.error("[ipc] cannot open the connection to the host:", err);
        this.#closedReason = `${TEXT_CONNECT_FAILED}（${errorText(err)}）`;
      }
    }
    this.#transport = transport;
  }

  get transportKind(): TransportKind | null {
    return this.#transport?.kind ?? null;
  }

  /**
   * Calls a host command. Resolves with its JSON answer; rejects with the
   * host's error text as a plain string.
   */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (this.#closedReason !== null) {
        reject(this.#closedReason);
        return;
      }
      const transport = this.#transport;
      if (!transport) {
        reject(TEXT_NO_HOST);
        return;
      }
      this.#lastId += 1;
      const id = this.#lastId;
      const frame: RequestFrame = { id, cmd, args };
      let text: string;
      try {
        text = JSON.stringify(frame);
      } catch (err) {
        reject(`命令 ${cmd} 的参数无法转换为 JSON：${errorText(err)}`);
        return;
      }
      // The host would close the connection on such a frame, failing every call of the page.
      const tooLarge = utf8LengthPast(text, this.#frameLimit);
      if (tooLarge !== null) {
        reject(frameTooLargeText(cmd, tooLarge, this.#frameLimit));
        return;
      }
      this.#waiting.set(id, { resolve: resolve, reject });
      try {
        transport.send(text);
      } catch (err) {
        this.#waiting.delete(id);
        reject(errorText(err));
      }
    });
  }

  /** Takes frames from the host: an array of frames, or a single frame. */
  receive(frames: unknown): void {
    const list: unknown[] = Array.isArray(frames) ? frames : [frames];
    for (const raw of list) {
      const frame = parseHostFrame(raw);
      if (!frame) {
        console.warn("[ipc] ignoring a malformed frame:", raw);
        continue;
      }
      if (isChannelFrame(frame)) {
        deliverChannelMessage(frame.channel, frame.message);
        continue;
      }
      const waiting = this.#waiting.get(frame.id);
      if (!waiting) continue; // already answered, or never asked
      this.#waiting.delete(frame.id);
      if (frame.ok) waiting.resolve(frame.value);
      else waiting.reject(frame.error);
    }
  }

  #close(reason: string): void {
    if (this.#closedReason !== null) return;
    this.#closedReason = reason;
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const call of waiting) call.reject(reason);
  }
}

/** The host's entry point into the page. */
export interface HostBridge {
  receive(frames: unknown): void;
}

declare global {
  interface Window {
    webkit?: HostWindow["webkit"];
    __KELVRO__?: HostBridge;
    /** Present only when the page runs under kelvro-headless (for browser tests). */
    __kelvroInvoke?: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  }
}

function connectPage(): IpcClient {
  if (typeof window === "undefined") return new IpcClient(null);
  const client = new IpcClient(selectTransport(window));
  const bridge: HostBridge = window.__KELVRO__ ?? { receive: () => undefined };
  bridge.receive = (frames: unknown) => client.receive(frames);
  window.__KELVRO__ = bridge;
  if (client.transportKind === "websocket") {
    window.__kelvroInvoke = (cmd, args) => client.invoke(cmd, args);
  }
  return client;
}

const pageClient = connectPage();

/** Calls a host command; rejects with the host's error text (a string). */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return pageClient.invoke<T>(cmd, args);
}

/** How this page reaches the host, or `null` when it cannot. */
export function transportKind(): TransportKind | null {
  return pageClient.transportKind;
}
