import { mkdtempSync, rmSync } from "node:fs";
import { createConnection, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { serveBackendLock, takeBackendLock, type BackendLockServer } from "./backend_lock";

describe("the backend's lock", () => {
  let dir = "";
  let lock: BackendLockServer;
  let socketPath = "";
  const taken: Socket[] = [];

  beforeEach(async () => {
    dir = mkdtempSync(join(tmpdir(), "kelvro-lock-"));
    socketPath = join(dir, "backend.lock");
    lock = await serveBackendLock(socketPath);
  });
  afterEach(async () => {
    for (const socket of taken.splice(0)) socket.destroy();
    await lock.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const take = (mode: "exclusive" | "shared") => {
    return takeBackendLock(socketPath, mode).then((socket) => {
      taken.push(socket);
      return socket;
    });
  };
  /** Until the server has seen every request asked for so far. */
  const settled = (holding: number, waiting: number) =>
    expect.poll(() => [lock.state().holding.length, lock.state().waiting.length]).toEqual([holding, waiting]);

  it("lets shared files in together and an exclusive one only once they are all gone", async () => {
    const first = await take("shared");
    const second = await take("shared");
    const alone = take("exclusive");
    await settled(2, 1);
    expect(lock.state()).toEqual({ holding: ["shared", "shared"], waiting: ["exclusive"] });

    first.end();
    await settled(1, 1);
    second.end();
    await alone;
    expect(lock.state()).toEqual({ holding: ["exclusive"], waiting: [] });
  });

  it("keeps a shared file that asks after a waiting exclusive one behind it, so the exclusive one is never starved", async () => {
    const holder = await take("shared");
    const alone = take("exclusive");
    await settled(1, 1);
    const late = take("shared");
    await settled(1, 2);
    expect(lock.state().waiting).toEqual(["exclusive", "shared"]);

    holder.end();
    (await alone).end();
    await late;
    expect(lock.state()).toEqual({ holding: ["shared"], waiting: [] });
  });

  it("lets one exclusive file in at a time, the next when the holder's connection ends without a word", async () => {
    const holder = await take("exclusive");
    const next = take("exclusive");
    await settled(1, 1);
    holder.destroy();
    await next;
    expect(lock.state()).toEqual({ holding: ["exclusive"], waiting: [] });
  });

  it("forgets a file that stops waiting, and closes a request that names no mode", async () => {
    const holder = await take("exclusive");
    const waiter = createConnection(socketPath);
    waiter.write("shared\n");
    await settled(1, 1);
    waiter.destroy();
    await settled(1, 0);
    holder.end();
    await settled(0, 0);

    const odd = createConnection(socketPath);
    odd.write("both\n");
    await new Promise((resolve) => odd.once("close", resolve));
    expect(lock.state()).toEqual({ holding: [], waiting: [] });
  });
});
