import { describe, expect, it } from "vitest";
import { ApiResponseError, NetworkError, RequestTimeoutError } from "../shell/api/errors";
import { EmbeddingClient } from "./embedding_client";

const failingWith = (err: unknown) =>
  new EmbeddingClient({
    post: () => Promise.reject(err),
  });

describe("a failed embedding request", () => {
  it.each<[string, unknown, string]>([
    [
      "a service the backend could not use (424)",
      new ApiResponseError("模型「向量」的服务拒绝了这次请求", 424, "UpstreamRejected", null),
      "向量服务拒绝了这次请求(HTTP 424),请检查向量模型的配置后重试。详情:模型「向量」的服务拒绝了这次请求",
    ],
    ["a busy service (429)", new ApiResponseError("slow down", 429, null, 3), "向量服务繁忙(HTTP 429),请稍后重试。详情:slow down"],
    ["a service that is down (503)", new ApiResponseError("", 503, null, null), "向量服务暂时不可用(HTTP 503),请稍后重试"],
    ["quota (402)", new ApiResponseError("额度不足", 402, "QuotaExhausted", null), "算力 token 已用完,请购买 Token 包或等窗口重置后重试。详情:额度不足"],
    [
      "a long message, cut",
      new ApiResponseError("e".repeat(520), 500, null, null),
      `向量服务暂时不可用(HTTP 500),请稍后重试。详情:${"e".repeat(500)}…[+20]`,
    ],
    ["no answer at all", new NetworkError("connection refused"), "连不上向量服务,请检查网络后重试。详情:网络异常:connection refused"],
    ["a send past its time limit", new RequestTimeoutError(), "向量服务在时限内没有回应,请稍后重试。详情:Request timeout"],
    ["anything else", new Error("boom"), "向量化请求失败,请稍后重试。详情:boom"],
  ])("%s reads our sentence, then what the other side said", async (_name, err, text) => {
    const failure = failingWith(err).embedBatch(["甲"]);
    await expect(failure).rejects.toMatchObject({ message: text, cause: err });
  });
});
