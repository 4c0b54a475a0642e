// Wire frames exchanged with the host. Every frame is one JSON object.
//
//   page → host  request         {"id": n, "cmd": name, "args": {...}}
//   host → page  answer (ok)     {"id": n, "ok": true, "value": v}
//   host → page  answer (error)  {"id": n, "ok": false, "error": text}
//   host → page  channel message {"channel": c, "message": m}
//
// A channel passed as an argument value travels as {"__channel__": c}.

export type JsonValue =
  | null
  | boolean
  | number
  | string
  | JsonValue[]
  | { [key: string]: JsonValue };

export interface RequestFrame {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface OkAnswerFrame {
  id: number;
  ok: true;
  value: unknown;
}

export interface ErrorAnswerFrame {
  id: number;
  ok: false;
  error: string;
}

export type AnswerFrame = OkAnswerFrame | ErrorAnswerFrame;

export interface ChannelFrame {
  channel: number;
  message: unknown;
}

export type HostFrame = AnswerFrame | ChannelFrame;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isId(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/** Checks the shape of one frame from the host; anything else is `null`. */
export function parseHostFrame(value: unknown): HostFrame | null {
  if (!isRecord(value)) return null;
  if ("channel" in value) {
    if (!isId(value.channel)) return null;
    return { channel: value.channel, message: value.message };
  }
  if (!isId(value.id)) return null;
  if (value.ok === true) return { id: value.id, ok: true, value: value.value === undefined ? null : value.value };
  if (value.ok === false) {
    const error = value.error;
    return { id: value.id, ok: false, error: typeof error === "string" ? error : JSON.stringify(error ?? null) };
  }
  return null;
}

export function isChannelFrame(frame: HostFrame): frame is ChannelFrame {
  return "channel" in frame;
}
