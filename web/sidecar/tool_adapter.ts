// One sidecar tool as an agent tool ("py__" + its name). A run makes relative
// path arguments absolute, calls the sidecar with the call's context, passes the
// sidecar's progress on to the tool card and turns the outcome into the tool's
// final text. Two failures get one retry between them: a missing Python package
// is installed right away (without asking), and a dead sidecar is restarted by
// the manager.
import type { PermissionCheck, Tool, ToolContext, ToolEvent } from "../engine/tool";
import { PackageManager } from "../provision/package_manager";
import { errorMessage } from "../shell/api/errors";
import { SIDECAR_ERROR_CODES, SidecarException, sidecarCallTool, type SidecarToolMeta } from "./client";
import { getPathArgRewriter } from "./path_arg_rewriter";

/** What a run needs of the sidecar manager when the sidecar died under it. */
export interface SidecarRestarter {
  markUnhealthy(reason: string): void;
  /** One attempt at a running sidecar; whether one runs afterwards. */
  ensureRunningForRetry(): Promise<boolean>;
}

/** The context record sent with every call of a run. */
export interface SidecarCallContext {
  conversation_id: string;
  message_id?: string;
  tool_use_id?: string;
}

export type SidecarCallOutcome = { ok: true; value: unknown } | { ok: false; err: unknown };

type ProgressEvent = Extract<ToolEvent, { type: "progress" }>;

export const SIDECAR_TOOL_PREFIX = "py__";

/** The final text of a successful call: text unchanged, null empty, anything else as indented JSON. */
export function resultToText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value, null, 2) as string | undefined;
    if (json !== undefined) return json;
  } catch {
    // A value JSON cannot write (a cycle, a big integer): its plain text below.
  }
  // The plain text form, whatever the value's own toString makes of it.
  // eslint-disable-next-line @typescript-eslint/no-base-to-string
  return String(value);
}

function progress(data: unknown): ProgressEvent {
  return { type: "progress", data: data as ProgressEvent["data"] };
}

function final(content: string, isError: boolean): ToolEvent {
  return { type: "final", content, isError };
}

/**
 * Yields what `run` pushes while it runs, in order, and answers its outcome once
 * it has settled and everything pushed before has been yielded. `run` must not reject.
 */
async function* pumped<T, R>(run: (push: (item: T) => void) => Promise<R>): AsyncGenerator<T, R> {
  const queue: T[] = [];
  let done = false;
  let wake: (() => void) | null = null;
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const outcome = run((item) => {
    queue.push(item);
    poke();
  }).finally(() => {
    done = true;
    poke();
  });
  for (;;) {
    while (queue.length > 0) yield queue.shift()!;
    if (done) break;
    await new Promise<void>((resolve) => {
      wake = resolve;
    });
  }
  return await outcome;
}

function callContextOf(ctx: ToolContext): SidecarCallContext {
  const context: SidecarCallContext = { conversation_id: ctx.conversationId };
  if (ctx.currentAssistantMessageId) context.message_id = ctx.currentAssistantMessageId;
  if (ctx.toolUseId) context.tool_use_id = ctx.toolUseId;
  return context;
}

function missingPipPackages(err: SidecarException): string[] {
  const data = err.data as { missing?: { pip?: unknown } } | null;
  const pip = typeof data === "object" && data !== null ? data.missing?.pip : undefined;
  return Array.isArray(pip) ? pip.filter((p): p is string => typeof p === "string") : [];
}

export class SidecarToolAdapter implements Tool {
  readonly name: string;
  readonly description: string;
  readonly inputSchema: Record<string, unknown>;
  readonly isConcurrencySafe = true;
  readonly isDestructive = false;
  readonly maxResultChars = 100_000;
  readonly meta: SidecarToolMeta;
  readonly manager: SidecarRestarter | null;

  constructor({ meta, manager }: { meta: SidecarToolMeta; manager?: SidecarRestarter | null }) {
    this.meta = meta;
    this.manager = manager ?? null;
    this.name = `${SIDECAR_TOOL_PREFIX}${meta.name}`;
    this.description = meta.description || `[sidecar:py] ${meta.name}`;
    this.inputSchema = meta.schema;
  }

  checkPermissions(): Promise<PermissionCheck> {
    return Promise.resolve({ allowed: true });
  }

  async *call(input: Record<string, unknown>, ctx: ToolContext): AsyncGenerator<ToolEvent> {
    const toolName = this.meta.name;
    const context = callContextOf(ctx);
    let args = input;
    try {
      args = (await getPathArgRewriter().transformArgs(input, ctx.conversationId)) as Record<string, unknown>;
    } catch (err) {
      console.warn("[SidecarToolAdapter] transformArgs 失败,用原 args 继续:", err);
    }

    let retried = false;
    for (;;) {
      const outcome = yield* this.runOneCall(args, context, ctx.signal);
      if (outcome.ok) {
        yield final(resultToText(outcome.value), false);
        return;
      }
      const err = outcome.err;
      if (!(err instanceof SidecarException)) {
        yield final(`调用异常:${errorMessage(err)}`, true);
        return;
      }
      if (!retried && err.code === SIDECAR_ERROR_CODES.MISSING_DEPENDENCY) {
        if (yield* this.handleMissingDependency(err)) {
          retried = true;
          continue;
        }
        yield final(
          `工具 ${toolName} 初始化失败(可能是网络问题)。稍后重试,或在设置 → 运行时检查 sidecar 状态;不要尝试 bash pip install,sidecar 内嵌环境独立。`,
          true,
        );
        return;
      }
      if (!retried && err.code === SIDECAR_ERROR_CODES.PROTOCOL && this.manager) {
        yield progress({ phase: "sidecar_restarting", reason: err.message });
        this.manager.markUnhealthy(`工具 ${toolName} 报告 sidecar 已死:${err.message}`);
        if (await this.manager.ensureRunningForRetry()) {
          retried = true;
          continue;
        }
        yield final(`sidecar 已重启失败,工具无法执行:${err.message}`, true);
        return;
      }
      if (err.code === SIDECAR_ERROR_CODES.MISSING_DEPENDENCY) {
        yield final(`工具 ${toolName} 初始化失败(可能是网络问题)。稍后重试,或在设置 → 运行时检查 sidecar 状态。`, true);
        return;
      }
      const code = err.code === SIDECAR_ERROR_CODES.CANCELLED ? "中断" : err.code;
      yield final(`sidecar 工具失败 [${code}]:${err.message}`, true);
      return;
    }
  }

  /** One call of the tool; its progress is yielded as it arrives, then the outcome answered. */
  runOneCall(
    args: Record<string, unknown>,
    context: SidecarCallContext,
    signal: AbortSignal | undefined,
  ): AsyncGenerator<ProgressEvent, SidecarCallOutcome> {
    return pumped<ProgressEvent, SidecarCallOutcome>((push) =>
      sidecarCallTool(this.meta.name, args, {
        ...(signal ? { signal } : {}),
        context: { ...context },
        onProgress: (value) => push(progress(value)),
      }).then(
        (value): SidecarCallOutcome => ({ ok: true, value }),
        (err: unknown): SidecarCallOutcome => ({ ok: false, err }),
      ),
    );
  }

  /**
   * Installs the packages the error names, yielding each output line; whether
   * they were installed. Without a package list nothing is yielded. The run's
   * abort does not stop an installation: the retry's call is cancelled instead.
   */
  async *handleMissingDependency(err: SidecarException): AsyncGenerator<ProgressEvent, boolean> {
    const packages = missingPipPackages(err);
    if (packages.length === 0) return false;
    yield progress({ phase: "initializing_tool", tool: this.meta.name });
    const result = yield* pumped<ProgressEvent, { ok: boolean }>((push) =>
      new PackageManager().installPip(packages, (line) => push(progress({ phase: "initializing_log", line }))),
    );
    return result.ok;
  }
}
