// The backend client: every request of the front end to the backend goes through
// here, and from here through the host's HTTP service. It attaches the bearer
// token, bounds the wait for the reply head, retries transient failures, renews an
// expired access token once for all requests that meet it, signs the user out when
// the sign-in cannot be renewed, reports 402 replies to the quota listeners and
// reads the backend's {message, data} envelope.
import { http } from "../../platform";
import { TextPieces, type HttpResponse } from "../../platform/http";
import { BackendConfig } from "./config";
import {
  ApiResponseError,
  NetworkError,
  RequestTimeoutError,
  TEXT_ABORTED_BY_USER,
  abortError,
  errorMessage,
  isAbortError,
} from "./errors";
import { QuotaSignal, type QuotaInfo } from "./quota";
import { DEFAULT_MAX_RETRIES, DEFAULT_RETRY_TIMING, withRetry, type RetryTiming } from "./retry";

export const REQUEST_TIMEOUT_MS = 60_000;
export const RAW_REQUEST_TIMEOUT_MS = 600_000;
export const AUTH_RETRIED_HEADER = "X-Yq-Auth-Retried";
export const TEXT_RAW_IN_REQUEST = "ApiClient.request 不该用 raw 模式;用 fetchRaw";
export const TEXT_LOGIN_MISSING = "登录已失效,请重新登录";
export const TEXT_LOGIN_EXPIRED = "登录已过期,请重新登录";
const SIGN_IN_PREFIX = "/api/auth/";

type MaybePromise<T> = T | Promise<T>;

/** Where the client keeps the tokens (the account's token store). */
export interface TokenStorage {
  getAccessToken(): MaybePromise<string | null | undefined>;
  getRefreshToken(): MaybePromise<string | null | undefined>;
  setAccessToken(token: string): MaybePromise<void>;
  setRefreshToken(token: string): MaybePromise<void>;
}

/** The reply of one send, as the host's HTTP service gives it. */
export interface HttpReply {
  readonly status: number;
  readonly body: ReadableStream<Uint8Array> | null;
  text(): Promise<string>;
  clone(): HttpReply;
}

export interface HttpSendInit {
  method: string;
  headers: Record<string, string>;
  body?: string | TextPieces | FormData;
  signal: AbortSignal;
}

/** Sends one request; rejects with an "AbortError" when `signal` is cancelled. */
export type HttpSend<R extends HttpReply = HttpReply> = (url: string, init: HttpSendInit) => Promise<R>;

/** The host's HTTP service. */
const platformSend: HttpSend<HttpResponse> = (url, init) => http.fetch(url, init);

export interface RequestOptions {
  method?: string;
  headers?: Record<string, string>;
  /** A record (sent as JSON), a text or a multipart form (both sent unchanged). */
  body?: unknown;
  signal?: AbortSignal;
  /** Replaces the time limit of the send. */
  timeoutMs?: number;
  /** Replaces the number of retries (5). */
  maxRetries?: number;
  /** One attempt only. */
  skipRetry?: boolean;
  /** No bearer token, no token renewal, one attempt only. */
  bare?: boolean;
  /** Set by `fetchRaw` alone. */
  raw?: boolean;
}

export type RenewalOutcome = { kind: "ok"; accessToken: string } | { kind: "invalid" } | { kind: "transient" };

export interface ApiClientOptions<R extends HttpReply = HttpResponse> {
  storage: TokenStorage;
  /** Signs the user out with a reason text; awaited. */
  onForceLogout: (reason: string) => MaybePromise<void>;
  /** Receives the parsed JSON body of a 402 reply, or null when it was no JSON; awaited. */
  onQuotaExhausted?: (body: unknown) => MaybePromise<void>;
  /** The transport; the host's HTTP service unless given. */
  send?: HttpSend<R>;
  baseUrl?: string;
  /** Time limit of a request (60 s). */
  requestTimeoutMs?: number;
  /** Time limit of a raw request (600 s). */
  rawTimeoutMs?: number;
  retryTiming?: Partial<RetryTiming>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFormData(value: unknown): value is FormData {
  return typeof FormData !== "undefined" && value instanceof FormData;
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((key) => key.toLowerCase() === lower);
}

function headerValue(headers: Record<string, string> | undefined, name: string): string | undefined {
  if (!headers) return undefined;
  const lower = name.toLowerCase();
  for (const [key, value] of Object.entries(headers)) if (key.toLowerCase() === lower) return value;
  return undefined;
}

/** Sets a header, replacing one of the same name in any letter case. */
function putHeader(headers: Record<string, string>, name: string, value: string): void {
  const lower = name.toLowerCase();
  for (const key of Object.keys(headers)) if (key.toLowerCase() === lower) delete headers[key];
  headers[name] = value;
}

function isSignInPath(path: string): boolean {
  return path.startsWith(SIGN_IN_PREFIX);
}

/** Drops a reply whose body nobody will read, so the host can let it go. */
function discard(reply: HttpReply): void {
  const body = reply.body;
  if (!body) return;
  body.cancel().catch(() => undefined);
}

async function readJson(reply: HttpReply): Promise<unknown> {
  const text = await reply.text();
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/** The payload of a reply, or the `ApiResponseError` it stands for. */
async function readEnvelope(reply: HttpReply): Promise<unknown> {
  let text: string;
  try {
    text = await reply.text();
  } catch (err) {
    if (isAbortError(err)) throw err;
    throw new NetworkError(errorMessage(err), { cause: err });
  }
  let body: unknown;
  try {
    body = JSON.parse(text) as unknown;
  } catch {
    body = null;
  }
  const status = reply.status;
  if (status >= 200 && status <= 299) {
    return isRecord(body) && body.data !== undefined ? body.data : null;
  }
  const data = isRecord(body) && isRecord(body.data) ? body.data : {};
  const message = isRecord(body) && typeof body.message === "string" ? body.message : `请求失败 (${status})`;
  let errorCode = typeof data.errorCode === "string" ? data.errorCode : null;
  const retryAfterSeconds = typeof data.retryAfterSeconds === "number" ? data.retryAfterSeconds : null;
  if (status === 429 && errorCode === null) errorCode = "RateLimited";
  throw new ApiResponseError(message, status, errorCode, retryAfterSeconds);
}

export class ApiClient<R extends HttpReply = HttpResponse> {
  readonly storage: TokenStorage;
  readonly baseUrl: string;
  readonly #onForceLogout: (reason: string) => MaybePromise<void>;
  readonly #onQuotaExhausted: ((body: unknown) => MaybePromise<void>) | undefined;
  readonly #send: HttpSend<R>;
  readonly #requestTimeoutMs: number;
  readonly #rawTimeoutMs: number;
  readonly #retryTiming: RetryTiming;
  /** The token renewal in flight, shared by every send that meets a 401 meanwhile. */
  #refreshing: Promise<RenewalOutcome> | null = null;

  constructor(options: ApiClientOptions<R>) {
    this.storage = options.storage;
    this.baseUrl = (options.baseUrl ?? BackendConfig.baseUrl).replace(/\/+$/, "");
    this.#onForceLogout = options.onForceLogout;
    this.#onQuotaExhausted = options.onQuotaExhausted;
    this.#send = options.send ?? (platformSend as unknown as HttpSend<R>);
    this.#requestTimeoutMs = options.requestTimeoutMs ?? REQUEST_TIMEOUT_MS;
    this.#rawTimeoutMs = options.rawTimeoutMs ?? RAW_REQUEST_TIMEOUT_MS;
    this.#retryTiming = { ...DEFAULT_RETRY_TIMING, ...options.retryTiming };
  }

  /** Whether a token renewal is running. */
  get refreshing(): boolean {
    return this.#refreshing !== null;
  }

  get<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.request<T>(path, { ...options, method: "GET" });
  }

  post<T = unknown>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.request<T>(path, { ...options, method: "POST", body });
  }

  /** Sends a request and answers the `data` of the reply's envelope, or throws. */
  async request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    if (options.raw) throw new Error(TEXT_RAW_IN_REQUEST);
    const attempt = async (): Promise<T> => {
      const reply = await this.#doFetch(path, options);
      return (await readEnvelope(reply)) as T;
    };
    if (options.skipRetry || options.bare) return attempt();
    return withRetry(attempt, options.maxRetries ?? DEFAULT_MAX_RETRIES, options.signal, this.#retryTiming);
  }

  /**
   * One send whose reply comes back whatever its status, body unread (the model
   * stream, image generation). No retries; the limit bounds only the wait for the
   * reply head, and `signal` stays linked to the body stream.
   */
  fetchRaw(path: string, options: RequestOptions = {}): Promise<R> {
    return this.#doFetch(path, { ...options, raw: true });
  }

  #address(path: string): string {
    return path.startsWith("http") ? path : this.baseUrl + path;
  }

  /** One send; `renewedToken` is the bearer of the re-send after a renewal. */
  async #doFetch(path: string, options: RequestOptions, renewedToken?: string): Promise<R> {
    const signIn = isSignInPath(path);
    const headers: Record<string, string> = { ...options.headers };
    const body = options.body;
    if (body !== undefined && !isFormData(body) && !hasHeader(headers, "Content-Type")) {
      headers["Content-Type"] = "application/json";
    }
    if (!options.bare && !signIn) {
      const token = renewedToken ?? (await this.storage.getAccessToken());
      if (typeof token === "string" && token !== "") putHeader(headers, "Authorization", `Bearer ${token}`);
    }

    const reply = await this.#sendOnce(this.#address(path), {
      method: options.method ?? "GET",
      headers,
      body: body === undefined ? undefined : typeof body === "string" || body instanceof TextPieces || isFormData(body) ? body : JSON.stringify(body),
      limitMs: options.timeoutMs ?? (options.raw ? this.#rawTimeoutMs : this.#requestTimeoutMs),
      signal: options.signal,
    });

    if (reply.status === 402) {
      let parsed: unknown;
      try {
        parsed = await readJson(reply.clone());
      } catch {
        parsed = null;
      }
      try {
        await this.#onQuotaExhausted?.(parsed);
      } catch {
        // The quota signal never changes what the caller gets.
      }
      return reply;
    }

    if (reply.status !== 401 || signIn || options.bare || headerValue(options.headers, AUTH_RETRIED_HEADER) === "1") {
      return reply;
    }

    const refreshToken = await this.storage.getRefreshToken();
    if (typeof refreshToken !== "string" || refreshToken === "") {
      await this.#onForceLogout(TEXT_LOGIN_MISSING);
      return reply;
    }
    const outcome = await this.#renew(refreshToken);
    if (outcome.kind === "invalid") {
      await this.#onForceLogout(TEXT_LOGIN_EXPIRED);
      return reply;
    }
    if (outcome.kind === "transient") return reply;

    discard(reply);
    const retryHeaders: Record<string, string> = { ...options.headers };
    putHeader(retryHeaders, AUTH_RETRIED_HEADER, "1");
    return this.#doFetch(path, { ...options, headers: retryHeaders }, outcome.accessToken);
  }

  /** One send through the transport with its own cancel signal and time limit. */
  async #sendOnce(
    url: string,
    init: { method: string; headers: Record<string, string>; body: string | TextPieces | FormData | undefined; limitMs: number; signal: AbortSignal | undefined },
  ): Promise<R> {
    const controller = new AbortController();
    const callerSignal = init.signal;
    if (callerSignal?.aborted) throw abortError(TEXT_ABORTED_BY_USER);
    // Linked for the life of the reply: a later cancel also stops the body stream.
    callerSignal?.addEventListener("abort", () => controller.abort(callerSignal.reason), { once: true });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, init.limitMs);
    try {
      const sendInit: HttpSendInit = { method: init.method, headers: init.headers, signal: controller.signal };
      if (init.body !== undefined) sendInit.body = init.body;
      return await this.#send(url, sendInit);
    } catch (err) {
      if (timedOut) throw new RequestTimeoutError();
      if (callerSignal?.aborted || isAbortError(err)) {
        throw isAbortError(err) ? err : abortError(TEXT_ABORTED_BY_USER);
      }
      throw new NetworkError(errorMessage(err), { cause: err });
    } finally {
      clearTimeout(timer);
    }
  }

  #renew(refreshToken: string): Promise<RenewalOutcome> {
    if (this.#refreshing) return this.#refreshing;
    const renewal = this.#doRefresh(refreshToken).finally(() => {
      if (this.#refreshing === renewal) this.#refreshing = null;
    });
    this.#refreshing = renewal;
    return renewal;
  }

  /** POST /api/auth/refresh straight through the transport: no token, limit or retry. */
  async #doRefresh(refreshToken: string): Promise<RenewalOutcome> {
    try {
      const reply = await this.#send(this.baseUrl + "/api/auth/refresh", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refreshToken }),
        signal: new AbortController().signal,
      });
      if (reply.status === 401 || reply.status === 403) {
        discard(reply);
        return { kind: "invalid" };
      }
      if (reply.status !== 200) {
        discard(reply);
        return { kind: "transient" };
      }
      const body = JSON.parse(await reply.text()) as unknown;
      const data = isRecord(body) && isRecord(body.data) ? body.data : {};
      const accessToken = data.accessToken;
      if (typeof accessToken !== "string" || accessToken === "") return { kind: "transient" };
      await this.storage.setAccessToken(accessToken);
      const nextRefresh = data.refreshToken;
      if (typeof nextRefresh === "string" && nextRefresh !== "") await this.storage.setRefreshToken(nextRefresh);
      return { kind: "ok", accessToken };
    } catch (err) {
      console.warn("[auth] 刷新登录失败:", errorMessage(err));
      return { kind: "transient" };
    }
  }
}

// ---- The single client of the process ------------------------------------------

const quotaSignal = new QuotaSignal();

/** Adds a listener for 402 replies of the single client; returns its removal. */
export function subscribeQuotaExhausted(listener: (info: QuotaInfo) => void): () => void {
  return quotaSignal.subscribe(listener);
}

function memoryTokenStorage(): TokenStorage {
  let access: string | null = null;
  let refresh: string | null = null;
  return {
    getAccessToken: () => access,
    getRefreshToken: () => refresh,
    setAccessToken: (t) => {
      access = t;
    },
    setRefreshToken: (t) => {
      refresh = t;
    },
  };
}

let singleClient: ApiClient | null = null;

export interface ApiClientSetup {
  storage: TokenStorage;
  onForceLogout: (reason: string) => MaybePromise<void>;
}

/**
 * Creates the single client with the account's token store and sign-out handler
 * (called once by the account module at start). Quota listeners stay subscribed.
 */
export function initApiClient(setup: ApiClientSetup): ApiClient {
  singleClient = new ApiClient({
    storage: setup.storage,
    onForceLogout: setup.onForceLogout,
    onQuotaExhausted: (body) => quotaSignal.notify(body),
  });
  return singleClient;
}

/**
 * The single client. Before the account module has set it up, a client without
 * tokens whose sign-out only logs.
 */
export function getApiClient(): ApiClient {
  if (!singleClient) {
    singleClient = new ApiClient({
      storage: memoryTokenStorage(),
      onForceLogout: (reason) => console.warn("[auth] 未接入登录状态,无法登出:", reason),
      onQuotaExhausted: (body) => quotaSignal.notify(body),
    });
  }
  return singleClient;
}
