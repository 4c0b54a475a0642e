// The body streams of `fetch` in a real browser engine, whose collector decides what the page
// still holds: a body that is being read is never cancelled behind the reader's back, and a
// body that nobody can read any more is cancelled on the host.
import { describe, expect, it } from "vitest";
import { createFetch, type FetchHead, type FetchRequest, type HttpTransport } from "./http";

type Collect = (options?: { type: "minor" | "major" }) => void;
const collect = (globalThis as { gc?: Collect }).gc;

const BODIES = 120;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** A host whose bodies arrive in `pieces` pieces, one every few milliseconds; ids are never reused. */
class SlowHost implements HttpTransport {
  lastRid = 0;
  cancelled: number[] = [];
  constructor(private readonly pieces: number) {}
  open(_r: FetchRequest) {
    this.lastRid += 1;
    return Promise.resolve(this.lastRid);
  }
  send(rid: number): Promise<FetchHead> {
    return Promise.resolve({ status: 200, statusText: "OK", headers: [], url: "http://127.0.0.1:5212/x", rid });
  }
  readonly #served = new Map<number, number>();
  async read(rid: number) {
    await pause(3);
    if (this.cancelled.includes(rid)) throw `HTTP request ${rid} was cancelled`;
    const n = (this.#served.get(rid) ?? 0) + 1;
    this.#served.set(rid, n);
    return { bytes: new TextEncoder().encode(`${rid}:${n};`), done: n === this.pieces };
  }
  cancel(rid: number) {
    this.cancelled.push(rid);
    return Promise.resolve();
  }
  cancelBody(rid: number) {
    this.cancelled.push(rid);
    return Promise.resolve();
  }
}

describe("fetch body streams and the collector", () => {
  it("runs with the collector exposed", () => {
    expect(typeof collect).toBe("function");
  });

  it("never cancels a body that is read through a reader while the reply and the stream object are dropped", async () => {
    const host = new SlowHost(40);
    const fetch = createFetch(host);
    // Only the readers are kept, as a consumer that called `getReader()` on `reply.body` does.
    const readers: ReadableStreamDefaultReader<Uint8Array>[] = [];
    // Enough bodies that a finaliser on the wrong object cancels some of them in every run.
    for (let i = 0; i < BODIES; i++) readers.push((await fetch("http://127.0.0.1:5212/x")).body!.getReader());
    let collecting = true;
    const collector = (async () => {
      while (collecting) {
        collect?.({ type: "minor" });
        await pause(2);
        collect?.();
        await pause(2);
      }
    })();
    const texts = await Promise.all(
      readers.map(async (reader) => {
        let text = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return text;
          text += new TextDecoder().decode(value);
        }
      }),
    );
    collecting = false;
    await collector;
    expect(host.cancelled).toEqual([]);
    texts.forEach((text, i) => {
      const rid = i + 1;
      expect(text).toBe(Array.from({ length: 40 }, (_, k) => `${rid}:${k + 1};`).join(""));
    });
  });

  it("cancels a body on the host once nobody can read it any more", async () => {
    const host = new SlowHost(1000);
    const fetch = createFetch(host);
    const abandon = async () => {
      const reply = await fetch("http://127.0.0.1:5212/x");
      await reply.body!.getReader().read();
    };
    await abandon();
    await expect
      .poll(
        async () => {
          collect?.();
          await pause(20);
          return host.cancelled;
        },
        { timeout: 20_000, interval: 50 },
      )
      .toEqual([1]);
  });
});
