// `sleep`: waits a while, for example before checking an asynchronous operation.
import { z } from "zod";
import type { Tool } from "../../engine/tool";

const DESCRIPTION = `Wait for a while, for example before checking the result of an asynchronous operation.

## When NOT to use
- When the result can be checked right away.
- For waits over 60 seconds: use a background agent instead.
- Instead of proper error handling or retries.
- When a callback or event already tells you when something is done.`;

export const MIN_SLEEP_MS = 100;
export const MAX_SLEEP_MS = 60_000;

export function clampSleep(value: unknown): number {
  const n = typeof value === "number" && Number.isFinite(value) ? value : MIN_SLEEP_MS;
  return Math.round(Math.min(MAX_SLEEP_MS, Math.max(MIN_SLEEP_MS, n)));
}

function wait(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve(true);
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

const SLEEP_INPUT = z.object({
  duration_ms: z.number().describe("Milliseconds to wait. Clamped to [100, 60000]."),
  reason: z.string().optional().describe("Optional: brief note on why you're waiting (shown in UI progress)."),
});

export function createSleepTool(): Tool {
  return {
    name: "sleep",
    description: DESCRIPTION,
    inputSchema: SLEEP_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 500,
    requiresApproval: () => Promise.resolve(false),
    async *call(input, ctx) {
      const ms = clampSleep(input.duration_ms);
      if (ctx.signal.aborted) {
        yield { type: "final", content: "已取消等待。", isError: false };
        return;
      }
      const reason = typeof input.reason === "string" ? input.reason.trim() : "";
      if (reason) yield { type: "progress", data: { note: `等待 ${ms} ms：${reason}` } };
      const finished = await wait(ms, ctx.signal);
      yield { type: "final", content: finished ? `已等待 ${ms} ms。` : "等待已被取消。", isError: false };
    },
  };
}
