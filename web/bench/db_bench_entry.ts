// What the bundled entries of the benchmarks that measure stored rows share: the
// connection to the host followed by the database's opening, and the fixed vectors
// that stand in for embeddings. Only the platform and the shell are loaded, and
// only after the connection is made.
import type { SocketConstructor } from "../platform/transport";

/** Connects to the host over its WebSocket, then opens the application's database. */
export async function connectWithDatabase(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
  const { openDatabase } = await import("../shell/db/handle");
  await openDatabase();
}

/** A fixed pseudo-random unit vector of `dim` components for a seed. */
export function unitVector(seed: number, dim = 256): Float32Array {
  let x = seed * 2654435761 + 1;
  const v = new Float32Array(dim);
  let sum = 0;
  for (let i = 0; i < v.length; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    v[i] = x / 2147483648 - 0.5;
    sum += v[i]! * v[i]!;
  }
  const norm = Math.sqrt(sum);
  for (let i = 0; i < v.length; i++) v[i] = v[i]! / norm;
  return v;
}
