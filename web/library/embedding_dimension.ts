// The dimension of the vectors the embedding model gives now, as last seen by any embedding
// of the program (a memory recall or a new memory, a library search, an indexed item), kept
// across restarts. Vectors of another length were made by another model: searches cannot
// reach them, and the memory section and the library page say so.
import { eq } from "drizzle-orm";
import { createListeners } from "../shell/listeners";
import { DbHandle } from "../shell/db/handle";
import { appMeta } from "../shell/db/schema";

/** Where the dimension is kept (the memory store kept it first, under this name). */
export const EMBEDDING_DIM_KEY = "memory.embedding_dim";

type Db = () => DbHandle;

const listeners = createListeners();
/** The value last read or written in this process; undefined before the first. */
let lastKnown: number | null | undefined = undefined;

/** The dimension as stored; null before any vector was seen. */
export async function knownEmbeddingDimension(db: Db = () => DbHandle): Promise<number | null> {
  const row = await db().select({ value: appMeta.value }).from(appMeta).where(eq(appMeta.key, EMBEDDING_DIM_KEY)).get();
  const dim = row ? Number(row.value) : NaN;
  lastKnown = Number.isInteger(dim) && dim > 0 ? dim : null;
  return lastKnown;
}

/**
 * Keeps the length of vectors just given by the embedding model. Answers whether that is news
 * (then the listeners are told); the database is written only then.
 */
export async function sawEmbeddingDimension(dim: number, db: Db = () => DbHandle): Promise<boolean> {
  if (!Number.isInteger(dim) || dim <= 0) return false;
  if (lastKnown === undefined) await knownEmbeddingDimension(db);
  if (lastKnown === dim) return false;
  const value = String(dim);
  await db()
    .insert(appMeta)
    .values({ key: EMBEDDING_DIM_KEY, value })
    .onConflictDoUpdate({ target: appMeta.key, set: { value } });
  lastKnown = dim;
  listeners.notify();
  return true;
}

/** Told when the embedding model's dimension changed; answers the function that stops it. */
export const subscribeEmbeddingDimension = listeners.subscribe;
