// The `embedding` columns of `memories` and `knowledge_chunks`: the little-endian
// 32-bit float components of a vector as raw bytes. A byte array is written as it
// is (it travels to the SQL service as a JSON list of byte values); what comes back
// is turned into bytes by its form, because the service and older databases have
// given it back in several shapes.
import { customType } from "drizzle-orm/sqlite-core";

function allNumbers(value: unknown[]): value is number[] {
  return value.every((v) => typeof v === "number");
}

/** Decodes base64, also in its URL-safe form ("-" and "_") and without padding. */
function bytesFromBase64(text: string): Uint8Array {
  let normal = text.replace(/-/g, "+").replace(/_/g, "/");
  while (normal.length % 4 !== 0) normal += "=";
  // atob throws on anything that is not base64; the reading query then fails with it.
  const binary = atob(normal);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * Turns a value read from an `embedding` column into bytes:
 * null or missing → null; a byte array as it is; a JSON list of numbers → those
 * bytes; a text that begins with "[" and parses as a JSON list → the bytes of that
 * list; any other text → base64 (URL-safe letters and missing padding accepted);
 * anything else → null. Throws when a text is neither a JSON list nor base64.
 */
export function readEmbedding(value: unknown): Uint8Array | null {
  if (value === null || value === undefined) return null;
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return allNumbers(value) ? Uint8Array.from(value) : null;
  if (typeof value === "string") {
    if (value.startsWith("[")) {
      let parsed: unknown;
      try {
        parsed = JSON.parse(value);
      } catch {
        parsed = undefined;
      }
      if (Array.isArray(parsed)) return allNumbers(parsed) ? Uint8Array.from(parsed) : null;
    }
    return bytesFromBase64(value);
  }
  return null;
}

/** The form in which a byte array is handed to the SQL service: a list of byte values. */
export function embeddingToDriver(value: Uint8Array): number[] {
  return Array.from(value);
}

/** Column kind of the `embedding` columns (declared as BLOB). */
export const EmbeddingColumn = customType<{ data: Uint8Array; driverData: unknown }>({
  dataType() {
    return "blob";
  },
  toDriver(value) {
    return embeddingToDriver(value);
  },
  fromDriver(value) {
    // Null never reaches here (the query builder maps it to null itself).
    return readEmbedding(value) as Uint8Array;
  },
});

/**
 * The little-endian bytes of a query vector's 32-bit floats, as the host's SQL
 * functions `vector_dot(vector, query)` and `vector_unit_dot(vector, query, dim)`
 * take them (they score stored `embedding` columns next to the data).
 */
export function vectorBytes(vector: Float32Array): Uint8Array {
  const out = new Uint8Array(vector.length * 4);
  const view = new DataView(out.buffer);
  for (let i = 0; i < vector.length; i++) view.setFloat32(i * 4, vector[i]!, true);
  return out;
}

/** `LIMIT` for a count of best rows, or null when the count is no positive whole number (the page then cuts the list). */
export function rowLimit(count: number): number | null {
  return Number.isInteger(count) && count > 0 ? count : null;
}
