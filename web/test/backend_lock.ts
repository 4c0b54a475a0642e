// The integration files run several at a time, each against a headless host of its own
// worker, but there is one stand-in backend for the run. Its scripted replies, request log,
// quota switch and model list are the whole backend's, and a reset drops them for everybody.
// So a file that uses them has the backend to itself for the whole file ("exclusive"), and a
// file that only scripts and reads back its own accounts' requests may run beside other such
// files but not beside an exclusive one ("shared"): a reset would drop its scripts and log,
// and a script without an account could answer its requests. A file that only signs
// accounts in takes no turn at all.
//
// The lock is a Unix socket the global setup serves. Files are let in in the order they
// asked: a shared file joins the shared files holding it unless an exclusive file waits
// before it. A holder lets go by closing its connection (its process ending does that too,
// so a crashed file never keeps the others waiting).
import { createConnection, createServer, type Socket } from "node:net";

export type BackendLockMode = "exclusive" | "shared";

const GRANTED = "go\n";

export interface BackendLockServer {
  /** The modes of the files that hold the lock, and of those that wait, in order. */
  state(): { holding: BackendLockMode[]; waiting: BackendLockMode[] };
  stop(): Promise<void>;
}

/** Serves the lock on `socketPath`. */
export async function serveBackendLock(socketPath: string): Promise<BackendLockServer> {
  const waiting: { socket: Socket; mode: BackendLockMode }[] = [];
  const holders = new Map<Socket, BackendLockMode>();
  const grant = () => {
    while (waiting.length > 0) {
      const { socket, mode } = waiting[0]!;
      const exclusiveHeld = [...holders.values()].includes("exclusive");
      if (mode === "exclusive" ? holders.size > 0 : exclusiveHeld) return;
      waiting.shift();
      holders.set(socket, mode);
      socket.write(GRANTED);
    }
  };
  const server = createServer((socket) => {
    let asked = "";
    socket.setEncoding("utf8");
    socket.on("error", () => socket.destroy());
    socket.on("data", (piece: string) => {
      if (holders.has(socket) || waiting.some((w) => w.socket === socket)) return;
      asked += piece;
      const end = asked.indexOf("\n");
      if (end < 0) return;
      const mode = asked.slice(0, end);
      if (mode !== "exclusive" && mode !== "shared") {
        socket.destroy();
        return;
      }
      waiting.push({ socket, mode });
      grant();
    });
    socket.on("close", () => {
      holders.delete(socket);
      const at = waiting.findIndex((w) => w.socket === socket);
      if (at >= 0) waiting.splice(at, 1);
      grant();
    });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(socketPath, () => resolve());
  });
  return {
    state: () => ({ holding: [...holders.values()], waiting: waiting.map((w) => w.mode) }),
    async stop() {
      for (const { socket } of waiting.splice(0)) socket.destroy();
      for (const socket of holders.keys()) socket.destroy();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

/** Waits for the lock on `socketPath` in `mode`; answers the connection whose end lets it go. */
export function takeBackendLock(socketPath: string, mode: BackendLockMode): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const socket = createConnection(socketPath);
    let text = "";
    const onData = (piece: Buffer) => {
      text += piece.toString("utf8");
      if (!text.includes(GRANTED)) return;
      socket.off("data", onData);
      socket.off("close", onClose);
      // Nothing more comes; reading on keeps the end of the connection noticed.
      socket.resume();
      resolve(socket);
    };
    const onClose = () => reject(new Error(`the backend's lock (${socketPath}) closed before it was granted`));
    socket.on("data", onData);
    socket.once("close", onClose);
    socket.on("error", (err) => reject(new Error(`the backend's lock (${socketPath}): ${err.message}`)));
    socket.write(`${mode}\n`);
  });
}
