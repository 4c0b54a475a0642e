// The `get_current_time` tool: the local time and zone, for "what time is it"
// and "what is today's date".
import { z } from "zod";
import { toolEvents, type Tool } from "../../engine/tool";
import { registerToolRow } from "../../engine/tool_table";

const DESCRIPTION = `Returns the current local time and the local timezone offset.
Call it when the user asks what time it is, or what today's date is.

## When NOT to use
- Comparing two timestamps or computing durations: \`bash python\` with \`datetime\` / \`zoneinfo\` is more accurate.
- Scheduling or cron expressions: the result is a snapshot that goes stale at once; use the reminder tools.
- Other timezones: this tool only knows the host's local zone; use Python \`zoneinfo\`.
- A date question the system prompt's date already answers.`;

const inputSchema = z.object({
  format: z.string().optional().describe('时间格式,可选:"iso"(默认) / "human"(自然语言)'),
});

const two = (n: number) => String(n).padStart(2, "0");

/** "UTC+08:00" for an offset in minutes east of UTC. */
export function utcOffsetLabel(offsetMinutes: number): string {
  const sign = offsetMinutes >= 0 ? "+" : "-";
  const abs = Math.abs(offsetMinutes);
  return `UTC${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

/** The tool's answer for a moment and the local zone's offset in minutes east of UTC. */
export function formatCurrentTime(format: "iso" | "human", now: Date, offsetMinutes: number): string {
  const zone = utcOffsetLabel(offsetMinutes);
  if (format === "iso") return `${now.toISOString()} (${zone})`;
  // The local wall clock: UTC moved by the offset, read with the UTC getters.
  const local = new Date(now.getTime() + offsetMinutes * 60_000);
  return (
    `现在是 ${local.getUTCFullYear()} 年 ${local.getUTCMonth() + 1} 月 ${local.getUTCDate()} 日 ` +
    `${local.getUTCHours()}:${two(local.getUTCMinutes())}(时区 ${zone})`
  );
}

export const currentTimeTool: Tool = {
  name: "get_current_time",
  description: DESCRIPTION,
  inputSchema,
  isConcurrencySafe: true,
  isDestructive: false,
  maxResultChars: 1000,
  requiresApproval() {
    return Promise.resolve(this.isDestructive);
  },
  checkPermissions() {
    return Promise.resolve({ allowed: true });
  },
  call(input) {
    const now = new Date();
    const format = input.format === "human" ? "human" : "iso";
    return toolEvents({ type: "final", content: formatCurrentTime(format, now, -now.getTimezoneOffset()), isError: false });
  },
};

registerToolRow("get_current_time", { build: () => [currentTimeTool] });
