// The backend's image generation: one picture as the reply body.
import type { ApiClient } from "../../shell/api/client";
import { ApiResponseError } from "../../shell/api/errors";
import { errorMessage } from "./common";

export const IMAGE_GENERATE_PATH = "/api/images/generate";
export const IMAGE_GENERATE_TIMEOUT_MS = 300_000;

export interface GeneratedImage {
  bytes: Uint8Array;
  /** The Content-Type without parameters; "image/png" when there is none. */
  mimeType: string;
  /** The "x-image-model" header, else the requested model, else "". */
  model: string;
}

export class ImageGenerationException extends Error {
  override readonly name = "ImageGenerationException";
}

export interface ImageGenRequest {
  prompt: string;
  size?: string;
  model?: string;
  quality?: string;
}

export class ImageGenClient {
  constructor(
    private readonly client: Pick<ApiClient, "fetchRaw">,
    private readonly timeoutMs = IMAGE_GENERATE_TIMEOUT_MS,
  ) {}

  async generate(request: ImageGenRequest, signal?: AbortSignal): Promise<GeneratedImage> {
    const body: Record<string, string> = {};
    for (const key of ["prompt", "size", "model", "quality"] as const) {
      const value = request[key];
      if (value) body[key] = value;
    }
    let reply;
    try {
      // The limit bounds the wait for the reply; the caller's signal stays linked to the body.
      reply = await this.client.fetchRaw(IMAGE_GENERATE_PATH, {
        method: "POST",
        body,
        headers: { Accept: "image/*" },
        timeoutMs: this.timeoutMs,
        ...(signal ? { signal } : {}),
      });
    } catch (err) {
      if (err instanceof ApiResponseError) throw new ImageGenerationException(`HTTP ${err.statusCode}: ${err.message}`);
      throw new ImageGenerationException(`网络错误:${errorMessage(err)}`);
    }
    if (reply.status < 200 || reply.status > 299) {
      const text = await reply.text().catch(() => "");
      throw new ImageGenerationException(`HTTP ${reply.status}: ${text.length > 500 ? `${text.slice(0, 500)}…` : text}`);
    }
    let bytes: Uint8Array;
    try {
      bytes = await reply.bytes();
    } catch (err) {
      throw new ImageGenerationException(`网络错误:${errorMessage(err)}`);
    }
    if (bytes.length === 0) throw new ImageGenerationException("空响应体");
    const contentType = reply.headers.get("content-type");
    const mimeType = contentType ? contentType.split(";")[0]!.trim().toLowerCase() : "";
    return {
      bytes,
      mimeType: mimeType || "image/png",
      model: reply.headers.get("x-image-model") || request.model || "",
    };
  }
}
