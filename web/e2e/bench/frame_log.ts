// The host frames the page sends and receives over its WebSocket, each with the page's own
// time, to read where a turn's time goes: which host calls leave when, and when their answers
// are taken. Installed before the page's scripts run (the page is then loaded again); costs the
// page a regular-expression match per frame.
import type { Page } from "@playwright/test";

export interface HostFrame {
  /** performance.now() in the page. */
  t: number;
  /** ">" sent by the page, "<" taken from the host. */
  dir: ">" | "<";
  /** The request's id and command (an SQL statement's opening words), or the answer's id; with the frame's length. */
  what: string;
}

declare global {
  interface Window {
    __hostFrames?: HostFrame[];
  }
}

export async function logHostFrames(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const frames: HostFrame[] = [];
    window.__hostFrames = frames;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data: string | ArrayBufferLike | Blob | ArrayBufferView) {
      const t = performance.now();
      const text = typeof data === "string" ? data : "";
      const call = /"id":(\d+),"cmd":"([^"]+)"/.exec(text.slice(0, 200));
      const query = call?.[2]?.includes("sql") ? (/"query":"((?:[^"\\]|\\.){0,80})/.exec(text)?.[1] ?? "").replace(/\\"/g, "") : "";
      frames.push({ t, dir: ">", what: `${call ? `${call[1]} ${call[2]} ${query}` : text.slice(0, 60)} (${text.length})` });
      send.call(this, data);
    };
    // The page's transport takes its frames through `onmessage`.
    const handler = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage")!;
    Object.defineProperty(WebSocket.prototype, "onmessage", {
      configurable: true,
      get() {
        return handler.get!.call(this);
      },
      set(listener: ((ev: MessageEvent) => unknown) | null) {
        handler.set!.call(
          this,
          listener &&
            ((ev: MessageEvent) => {
              const text = typeof ev.data === "string" ? ev.data : "";
              const ids = [...text.matchAll(/\{"id":(\d+),"ok"/g)].map((m) => m[1]).join(",");
              frames.push({ t: performance.now(), dir: "<", what: `${ids || text.slice(0, 30)} (${text.length})` });
              return listener.call(this, ev);
            }),
        );
      },
    });
  });
  await page.reload();
}

/** The frames logged since the last take, and the log emptied. */
export function takeHostFrames(page: Page): Promise<HostFrame[]> {
  return page.evaluate(() => (window.__hostFrames ?? []).splice(0));
}
