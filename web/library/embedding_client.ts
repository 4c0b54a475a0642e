// The backend's text-embedding endpoint: one request for a list of texts, one
// vector per text in their order.
import { errorText } from "../engine/transport";
import { getApiClient, type ApiClient } from "../shell/api/client";
import { ApiResponseError } from "../shell/api/errors";

export const EMBEDDING_PATH = "/api/embedding/batch";

export interface EmbeddingBatch {
  vectors: Float32Array[];
  /** The dimension the endpoint reported (0 when it gave none). */
  dim: number;
  model: string;
}

interface EmbeddingReply {
  vectors?: unknown;
  dimension?: unknown;
  model?: unknown;
}

function toVector(value: unknown): Float32Array {
  if (!Array.isArray(value)) return new Float32Array(0);
  const out = new Float32Array(value.length);
  for (let i = 0; i < value.length; i++) {
    const n: unknown = value[i];
    out[i] = typeof n === "number" ? n : Number(n) || 0;
  }
  return out;
}

/** The vector scaled to unit length; a zero vector comes back unchanged. */
export function toUnitVector(vector: ArrayLike<number>): Float32Array {
  let sum = 0;
  for (let i = 0; i < vector.length; i++) sum += vector[i]! * vector[i]!;
  const out = Float32Array.from(vector);
  if (sum === 0) return out;
  const norm = Math.sqrt(sum);
  for (let i = 0; i < out.length; i++) out[i] = out[i]! / norm;
  return out;
}

export class EmbeddingClient {
  readonly #client: () => Pick<ApiClient, "post">;

  /** Over the given backend client; the application's own unless given. */
  constructor(client?: Pick<ApiClient, "post">) {
    this.#client = client ? () => client : getApiClient;
  }

  /**
   * Embeds the texts in one request (none for an empty list), retried by the client's rules
   * unless `once` is set. Failures are thrown
   * as "Embedding HTTP <status>: <message>" for an error reply of the backend and
   * "Embedding 请求失败:<message>" otherwise.
   */
  async embedBatch(texts: readonly string[], options: { signal?: AbortSignal; once?: boolean } = {}): Promise<EmbeddingBatch> {
    if (texts.length === 0) return { vectors: [], dim: 0, model: "" };
    let reply: EmbeddingReply | null;
    try {
      reply = await this.#client().post<EmbeddingReply | null>(EMBEDDING_PATH, { texts }, {
        ...(options.signal ? { signal: options.signal } : {}),
        ...(options.once ? { skipRetry: true } : {}),
      });
    } catch (err) {
      if (err instanceof ApiResponseError) throw new Error(`Embedding HTTP ${err.statusCode}: ${err.message}`, { cause: err });
      throw new Error(`Embedding 请求失败:${errorText(err)}`, { cause: err });
    }
    const vectors = Array.isArray(reply?.vectors) ? reply.vectors.map(toVector) : [];
    const dim = typeof reply?.dimension === "number" && Number.isFinite(reply.dimension) ? reply.dimension : 0;
    const model = typeof reply?.model === "string" ? reply.model : "";
    return { vectors, dim, model };
  }
}
