// The two ways the page reaches the host:
//
// - In the application window the host registers the script message handler
//   "kelvro": the page posts each request frame as a JSON text, and the host
//   answers by calling `window.__KELVRO__.receive(frames)` with an array of
//   frame objects.
// - Under kelvro-headless the page is served with "?token=<t>" and opens the
//   WebSocket ws://<host>/ipc?token=<t>; every text message is one frame (or
//   an array of frames). Requests made before the socket is open wait in order.
//   A large request goes as a binary message of its UTF-8 bytes (see `wireFrame`).

export const TEXT_NO_HOST = "无法连接宿主程序：页面不在应用窗口中运行，地址中也没有 headless 连接令牌";
export const TEXT_CONNECT_FAILED = "无法连接宿主程序：IPC 连接建立失败";
export const TEXT_DISCONNECTED = "与宿主程序的连接已断开";

export const textUndecodable = (bytes: number) => `宿主程序的回复无法解析(${bytes} 字符),调用失败`;

export type TransportKind = "webkit" | "websocket";

/**
 * The answers that a message the page cannot decode carried, as failed answers: each answer
 * frame begins `{"id":<n>,"ok":`, and that text cannot occur inside a JSON string (whose
 * quotes are escaped), so the calls are found without parsing the message.
 */
export function failedAnswersIn(text: string): { id: number; ok: false; error: string }[] {
  const out: { id: number; ok: false; error: string }[] = [];
  const seen = new Set<number>();
  const marker = '{"id":';
  for (let at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + marker.length)) {
    const m = /^(\d+),"ok":/.exec(text.slice(at + marker.length, at + marker.length + 32));
    if (!m) continue;
    const id = Number(m[1]);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, ok: false, error: textUndecodable(text.length) });
  }
  return out;
}

/** What a transport reports back to the client. */
export interface TransportSink {
  /** One parsed frame or an array of parsed frames from the host. */
  receive(frames: unknown): void;
  /** The transport can carry nothing more; `reason` is the text for waiting calls. */
  closed(reason: string): void;
}

export interface Transport {
  readonly kind: TransportKind;
  /** Sends one request frame (JSON text). Throws when it cannot be sent. */
  send(text: string): void;
}

export type TransportFactory = (sink: TransportSink) => Transport;

export interface ScriptMessageHandler {
  postMessage(text: string): void;
}

export function connectWebKit(handler: ScriptMessageHandler): Transport {
  return {
    kind: "webkit",
    send(text) {
      handler.postMessage(text);
    },
  };
}

/** The part of the WebSocket interface the transport uses. */
export interface SocketLike {
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  send(data: string | Uint8Array): void;
}

/** Requests from this many characters on go to the host as binary messages. */
export const BINARY_FRAME_FROM = 16 * 1024;

const utf8 = new TextEncoder();

/**
 * A request frame as the socket sends it. The host checks a text message's UTF-8 while it
 * reads it and then parses the JSON, whose check covers every byte again; a binary message
 * of the same bytes is checked once (bad bytes are answered as a frame that is not JSON).
 * Over a batch of Chinese text that first check was the largest part of the host's reading of
 * the message. Small frames stay text.
 */
export function wireFrame(text: string): string | Uint8Array {
  return text.length >= BINARY_FRAME_FROM ? utf8.encode(text) : text;
}

export type SocketConstructor = new (url: string) => SocketLike;

export function connectWebSocket(
  url: string,
  sink: TransportSink,
  SocketImpl: SocketConstructor = WebSocket,
): Transport {
  const socket = new SocketImpl(url);
  const waiting: string[] = [];
  let state: "connecting" | "open" | "closed" = "connecting";

  socket.onopen = () => {
    if (state !== "connecting") return;
    state = "open";
    for (const text of waiting.splice(0)) socket.send(wireFrame(text));
  };
  socket.onmessage = (ev) => {
    if (typeof ev.data !== "string") {
      console.warn("[ipc] ignoring a non-text message from the host");
      return;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(ev.data);
    } catch {
      // Too large or malformed: the calls it answered fail instead of waiting for good.
      const failed = failedAnswersIn(ev.data);
      console.warn("[ipc] a message from the host could not be decoded:", ev.data.length, "characters");
      if (failed.length > 0) sink.receive(failed);
      return;
    }
    sink.receive(parsed);
  };
  // An error is always followed by close; close alone settles the state.
  socket.onerror = null;
  socket.onclose = () => {
    if (state === "closed") return;
    const reason = state === "open" ? TEXT_DISCONNECTED : TEXT_CONNECT_FAILED;
    state = "closed";
    waiting.length = 0;
    sink.closed(reason);
  };

  return {
    kind: "websocket",
    send(text) {
      if (state === "closed") throw new Error(TEXT_DISCONNECTED);
      if (state === "open") socket.send(wireFrame(text));
      else waiting.push(text);
    },
  };
}

/** The parts of `window` that decide the transport. */
export interface HostWindow {
  location: { href: string; protocol: string; host: string };
  webkit?: { messageHandlers?: { kelvro?: ScriptMessageHandler } };
}

/** Picks the transport for this page, or `null` when there is no host to reach. */
export function selectTransport(win: HostWindow, SocketImpl?: SocketConstructor): TransportFactory | null {
  const handler = win.webkit?.messageHandlers?.kelvro;
  if (handler && typeof handler.postMessage === "function") {
    return () => connectWebKit(handler);
  }
  const { protocol, host } = win.location;
  if (protocol !== "http:" && protocol !== "https:") return null;
  const token = new URL(win.location.href).searchParams.get("token");
  if (!token) return null;
  const scheme = protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${host}/ipc?token=${encodeURIComponent(token)}`;
  return (sink) => connectWebSocket(url, sink, SocketImpl);
}
