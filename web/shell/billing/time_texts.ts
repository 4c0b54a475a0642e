// Times as the billing views show them.

/** Milliseconds of a time stamp text, or null when it is missing or unreadable. */
export function parseTime(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

/**
 * Whole minutes until `resetsAt`: "2d5h" from one day on, "3h4m" from one hour on,
 * else "59m"; null when the time is missing, unreadable or not in the future.
 */
export function timeToReset(resetsAt: string | null | undefined, nowMs: number): string | null {
  const at = parseTime(resetsAt);
  if (at === null || at <= nowMs) return null;
  const minutes = Math.floor((at - nowMs) / 60_000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days >= 1) return `${days}d${hours}h`;
  if (hours >= 1) return `${hours}h${minutes % 60}m`;
  return `${minutes}m`;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

/** Seconds as HH:MM:SS, each part at least two digits (hours may have more). */
export function formatHms(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${twoDigits(Math.floor(s / 3600))}:${twoDigits(Math.floor((s % 3600) / 60))}:${twoDigits(s % 60)}`;
}

/** A reset time in the zh-CN locale with two-digit month, day, hour and minute; unreadable texts unchanged. */
export function formatResetTime(text: string): string {
  const at = parseTime(text);
  if (at === null) return text;
  return new Date(at).toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

/** A date in the zh-CN locale with numeric year and two-digit month and day; unreadable texts unchanged. */
export function formatDate(text: string): string {
  const at = parseTime(text);
  if (at === null) return text;
  return new Date(at).toLocaleDateString("zh-CN", { year: "numeric", month: "2-digit", day: "2-digit" });
}
