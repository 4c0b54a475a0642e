// Reading and writing the numbers of the usage and billing replies.

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * A number of a reply read as an integer: a JSON number cut toward zero, a numeric
 * text converted and cut, anything else 0.
 */
export function readInt(value: unknown): number {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  else return 0;
  if (!Number.isFinite(n)) return 0;
  const cut = Math.trunc(n);
  return cut === 0 ? 0 : cut;
}

/** A text of a reply; empty when missing or not a text. */
export function readText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** A text of a reply, or null when missing or not a text. */
export function readTextOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/** A list of a reply, each entry read by `read`; a missing list is empty. */
export function readList<T>(value: unknown, read: (entry: Record<string, unknown>) => T): T[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry) => read(isRecord(entry) ? entry : {}));
}

const grouping = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

/** The number grouped by thousands: 1234567 → "1,234,567". */
export function formatGrouped(n: number): string {
  return grouping.format(n);
}

/** 1.23M, 12.3k, or the number grouped by thousands below 1 000. */
export function formatCompact(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(2)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return formatGrouped(n);
}

/** A price in fen as whole yuan: 2900 → "¥29". */
export function formatYuanWhole(cents: number): string {
  return `¥${(cents / 100).toFixed(0)}`;
}

/** An amount in fen as yuan with two decimals: 2900 → "¥29.00". */
export function formatYuanCents(cents: number): string {
  return `¥${(cents / 100).toFixed(2)}`;
}

/** A date text on a chart axis: "2025-01-05" → "01-05"; shorter texts unchanged. */
export function axisDate(date: string): string {
  return date.length >= 10 ? date.slice(5) : date;
}
