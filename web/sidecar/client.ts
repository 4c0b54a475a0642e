// The page's side of the Python sidecar: start and stop it, list its tools, run
// one tool with progress, abort and cancellation, and answer the requests the
// sidecar sends to the page through one handler. Every failure of a tool run
// reaches the caller as a SidecarException with a code, so a cancelled call, a
// dead sidecar and a missing package can be told apart.
import { sidecar } from "../platform";
import type { HostRequestEvent, SidecarStartArgs, SidecarStreamEvent } from "../platform/sidecar";
import { errorMessage } from "../shell/api/errors";

export const SIDECAR_METHODS = {
  listTools: "list_tools",
  call: "call",
} as const;

export const SIDECAR_ERROR_CODES = {
  CANCELLED: "CANCELLED",
  PROTOCOL: "PROTOCOL",
  MISSING_DEPENDENCY: "MISSING_DEPENDENCY",
} as const;

export class SidecarException extends Error {
  override readonly name = "SidecarException";

  constructor(
    /** "CANCELLED", "PROTOCOL", or the code of the sidecar's error reply, unchanged. */
    readonly code: string,
    message: string,
    /** The sidecar's error data; null when it sent none and for the client's own codes. */
    readonly data: unknown = null,
  ) {
    super(message);
  }
}

/** One tool of the listing. */
export interface SidecarToolMeta {
  name: string;
  description: string;
  /** The JSON Schema of the tool's input. */
  schema: Record<string, unknown>;
}

export type SidecarLocations = SidecarStartArgs;

export type HostRequestHandler = (kind: string, payload: unknown) => Promise<unknown>;

export interface SidecarCallOptions {
  signal?: AbortSignal;
  onProgress?: (progress: unknown) => void;
  context?: Record<string, unknown>;
}

const CANCELLED_TEXT = "用户取消";

const defaultHostRequestHandler: HostRequestHandler = (kind) =>
  Promise.resolve({ granted: false, reason: `host 端未注入 hostRequestHandler(kind=${kind})` });

let hostRequestHandler: HostRequestHandler = defaultHostRequestHandler;

/** Resolves once the host holds a sidecar; one that it already holds counts as started. */
export async function startSidecar(locations: SidecarLocations): Promise<void> {
  try {
    await sidecar.sidecarStart(locations);
  } catch (err) {
    if (errorMessage(err).includes("已在运行")) return;
    throw err;
  }
}

/** Always resolves (stopping without a sidecar is no failure). */
export async function stopSidecar(): Promise<void> {
  try {
    await sidecar.sidecarStop();
  } catch {
    // "sidecar 未启动": nothing to stop.
  }
}

async function answerHostRequest(event: HostRequestEvent): Promise<void> {
  let result: unknown;
  try {
    result = await hostRequestHandler(event.kind, event.payload);
  } catch (err) {
    result = { granted: false, reason: `host 处理异常:${errorMessage(err)}` };
  }
  try {
    await sidecar.sidecarSendHostResponse(event.req_id, result);
  } catch (err) {
    console.warn("[sidecar] host_response 写回失败:", err);
  }
}

/**
 * Makes `handler` answer every host request from now on, and registers a channel
 * with the running sidecar. Requests are answered concurrently. The host keeps
 * the subscription with the running sidecar, so it is made again after every start.
 */
export async function subscribeHostRequests(handler: HostRequestHandler): Promise<void> {
  hostRequestHandler = handler;
  await sidecar.sidecarSubscribeHostRequests((event) => {
    void answerHostRequest(event);
  });
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** The sidecar's tools. Rejects with the host's text, or "PROTOCOL" when the answer is not a list. */
export async function listSidecarTools(): Promise<SidecarToolMeta[]> {
  const answer = await sidecar.sidecarCall(SIDECAR_METHODS.listTools, null);
  if (!Array.isArray(answer)) {
    const json = String(JSON.stringify(answer)).slice(0, 200);
    throw new SidecarException(SIDECAR_ERROR_CODES.PROTOCOL, `list_tools 返回非数组:${json}`);
  }
  const tools: SidecarToolMeta[] = [];
  for (const element of answer as unknown[]) {
    if (!isObject(element)) continue;
    const { name, description, schema } = element;
    tools.push({
      name: typeof name === "string" ? name : "",
      description: typeof description === "string" ? description : "",
      schema: isObject(schema) ? schema : {},
    });
  }
  return tools;
}

/**
 * Runs one tool of the sidecar (its name without "py__") and resolves with its
 * result value. The first of result, error, abort and a failed command decides;
 * an abort does not wait for the sidecar and asks it to cancel once the call's
 * id is known.
 */
export function sidecarCallTool(tool: string, args: Record<string, unknown>, options: SidecarCallOptions = {}): Promise<unknown> {
  const { signal, onProgress, context } = options;
  return new Promise<unknown>((resolve, reject) => {
    let startedId: number | null = null;
    let aborted = false;
    let settled = false;
    const settle = (finish: () => void) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener("abort", onAbort);
      finish();
    };
    function onAbort() {
      aborted = true;
      if (startedId !== null) sidecar.sidecarSendCancel(startedId).catch(() => {});
      settle(() => reject(new SidecarException(SIDECAR_ERROR_CODES.CANCELLED, CANCELLED_TEXT)));
    }

    if (signal?.aborted) {
      onAbort();
      return;
    }
    signal?.addEventListener("abort", onAbort, { once: true });

    const onEvent = (event: SidecarStreamEvent) => {
      if (aborted) return;
      switch (event.type) {
        case "started":
          startedId = event.id;
          break;
        case "progress":
          if (!onProgress) break;
          try {
            onProgress(event.progress);
          } catch (err) {
            console.warn("[sidecar] onProgress callback 抛错:", err);
          }
          break;
        case "result":
          settle(() => resolve(event.result));
          break;
        case "error":
          settle(() => reject(new SidecarException(event.code, event.message, event.data ?? null)));
          break;
      }
    };

    const extra: Record<string, unknown> = { tool, args };
    if (context && Object.keys(context).length > 0) extra.context = context;
    sidecar.sidecarCallStreaming(SIDECAR_METHODS.call, extra, onEvent).catch((err: unknown) => {
      settle(() => reject(new SidecarException(SIDECAR_ERROR_CODES.PROTOCOL, errorMessage(err))));
    });
  });
}
