// The backend's text-embedding endpoint: one request for a list of texts, one
// vector per text in their order.
import { failureText } from "../engine/failure_text";
import { getApiClient, TEXT_LOGIN_EXPIRED, type ApiClient } from "../shell/api/client";
import { ApiResponseError, errorMessage, isNoAnswerError, isTimeoutError } from "../shell/api/errors";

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

/** Our sentence for a failed embedding request, by the status of the backend's reply. */
function statusSentence(status: number): string {
  if (status === 401) return TEXT_LOGIN_EXPIRED;
  if (status === 402) return "算力 token 已用完,请购买 Token 包或等窗口重置后重试";
  if (status === 429) return "向量服务繁忙(HTTP 429),请稍后重试";
  if (status >= 400 && status <= 499) return `向量服务拒绝了这次请求(HTTP ${status}),请检查向量模型的配置后重试`;
  return `向量服务暂时不可用(HTTP ${status}),请稍后重试`;
}

/** What a failed embedding request reads: our sentence by what it was, then what the other side said. */
function embeddingFailure(err: unknown): Error {
  let sentence = "向量化请求失败,请稍后重试";
  if (err instanceof ApiResponseError) sentence = statusSentence(err.statusCode);
  else if (isTimeoutError(err)) sentence = "向量服务在时限内没有回应,请稍后重试";
  else if (isNoAnswerError(err)) sentence = "连不上向量服务,请检查网络后重试";
  return new Error(failureText(sentence, errorMessage(err)), { cause: err });
}

export class EmbeddingClient {
  readonly #client: () => Pick<ApiClient, "post">;

  /** Over the given backend client; the application's own unless given. */
  constructor(client?: Pick<ApiClient, "post">) {
    this.#client = client ? () => client : getApiClient;
  }

  /**
   * Embeds the texts in one request (none for an empty list), retried by the client's rules
   * unless `once` is set. A failure is thrown as our sentence by its status (or for no answer
   * at all), then the backend's message or the error's, cut.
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
      throw embeddingFailure(err);
    }
    const vectors = Array.isArray(reply?.vectors) ? reply.vectors.map(toVector) : [];
    const dim = typeof reply?.dimension === "number" && Number.isFinite(reply.dimension) ? reply.dimension : 0;
    const model = typeof reply?.model === "string" ? reply.model : "";
    return { vectors, dim, model };
  }
}
