// What of a conversation's history goes into one model request: the window,
// the system reminders and the normalizer. Everything here works on copies.

import { orphanResultId } from "./ids";
import type { ChatMessage, ContentBlock } from "./messages";

export const MISSING_TOOL_RESULT = "(missing tool result — 工具未返回结果或被中断)";

/**
 * At most `max` messages; a longer history starts at the `max`-th message from
 * the end, moved back to the nearest user message.
 */
export function historyWindow(messages: readonly ChatMessage[], max: number): ChatMessage[] {
  if (messages.length <= max) return [...messages];
  let start = Math.max(0, messages.length - max);
  while (start > 0 && messages[start]!.role !== "user") start -= 1;
  return messages.slice(start);
}

/** The reminder text for the given entries, or null when there are none. */
export function reminderText(entries: readonly { text: string }[]): string | null {
  if (entries.length === 0) return null;
  return ["<system-reminder>", ...entries.map((e) => e.text), "</system-reminder>"].join("\n");
}

/**
 * Puts the reminder in front of the last user message of the window (a copy of
 * that message is changed). A block list keeps its blocks and gets the reminder
 * as a first text block.
 */
export function applyReminder(window: ChatMessage[], reminder: string | null): ChatMessage[] {
  if (reminder === null) return window;
  for (let i = window.length - 1; i >= 0; i--) {
    const message = window[i]!;
    if (message.role !== "user") continue;
    const content = message.content;
    let next: string | ContentBlock[];
    if (Array.isArray(content)) next = [{ type: "text", text: reminder }, ...content];
    else if (content === undefined || content === "") next = reminder;
    else next = `${reminder}\n\n${content}`;
    const out = [...window];
    out[i] = { ...message, content: next };
    return out;
  }
  return window;
}

function isBlank(text: string | undefined): boolean {
  return text === undefined || text.trim() === "";
}

function hasContent(content: ChatMessage["content"]): boolean {
  if (Array.isArray(content)) return content.length > 0;
  return !isBlank(content);
}

function keep(message: ChatMessage): boolean {
  switch (message.role) {
    case "tool":
      return true;
    case "assistant":
      return hasContent(message.content) || !isBlank(message.reasoningContent) || (message.toolCalls?.length ?? 0) > 0;
    default:
      return hasContent(message.content);
  }
}

function isEmptyContent(content: ChatMessage["content"]): boolean {
  return content === undefined || content === "" || (Array.isArray(content) && content.length === 0);
}

function joinContents(a: ChatMessage["content"], b: ChatMessage["content"]): ChatMessage["content"] {
  if (isEmptyContent(a)) return isEmptyContent(b) ? undefined : b;
  if (isEmptyContent(b)) return a;
  if (typeof a === "string" && typeof b === "string") return `${a}\n${b}`;
  const blocks = (c: ChatMessage["content"]): ContentBlock[] =>
    Array.isArray(c) ? c : typeof c === "string" ? [{ type: "text", text: c }] : [];
  return [...blocks(a), { type: "text", text: "\n" }, ...blocks(b)];
}

function mergeAssistant(first: ChatMessage, later: ChatMessage): ChatMessage {
  const merged: ChatMessage = { id: first.id, role: "assistant" };
  const content = joinContents(first.content, later.content);
  if (content !== undefined) merged.content = content;
  const reasoning = !isBlank(later.reasoningContent) ? later.reasoningContent : first.reasoningContent;
  if (reasoning !== undefined) merged.reasoningContent = reasoning;
  const calls = [...(first.toolCalls ?? []), ...(later.toolCalls ?? [])];
  if (calls.length > 0) merged.toolCalls = calls;
  return merged;
}

function stripPrivateArguments(argumentsJson: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(argumentsJson);
  } catch {
    return argumentsJson;
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return argumentsJson;
  const keys = Object.keys(parsed);
  if (!keys.some((k) => k.startsWith("_"))) return argumentsJson;
  const kept: Record<string, unknown> = {};
  for (const key of keys) if (!key.startsWith("_")) kept[key] = (parsed as Record<string, unknown>)[key];
  return JSON.stringify(kept);
}

/**
 * Makes a history the model accepts: no empty messages, no neighbouring
 * assistant messages, a result for every call, no private arguments.
 */
export function normalizeMessages(input: readonly ChatMessage[]): ChatMessage[] {
  // 1. drop empty messages
  const kept = input.filter(keep);

  // 2. merge neighbouring assistant messages into the first
  const merged: ChatMessage[] = [];
  for (const message of kept) {
    const last = merged[merged.length - 1];
    if (last && last.role === "assistant" && message.role === "assistant") merged[merged.length - 1] = mergeAssistant(last, message);
    else merged.push(message);
  }

  // 3. a placeholder result for every call that has none in the run of tool messages after it
  const filled: ChatMessage[] = [];
  for (let i = 0; i < merged.length; i++) {
    const message = merged[i]!;
    filled.push(message);
    if (message.role !== "assistant" || !message.toolCalls || message.toolCalls.length === 0) continue;
    const answered = new Set<string>();
    for (let j = i + 1; j < merged.length && merged[j]!.role === "tool"; j++) {
      const id = merged[j]!.toolCallId;
      if (id !== undefined) answered.add(id);
    }
    for (const call of message.toolCalls) {
      if (answered.has(call.id)) continue;
      filled.push({ id: orphanResultId(message.id, call.id), role: "tool", toolCallId: call.id, content: MISSING_TOOL_RESULT });
    }
  }

  // 4. argument keys beginning with "_" are private
  return filled.map((message) => {
    if (!message.toolCalls) return message;
    let changed = false;
    const calls = message.toolCalls.map((call) => {
      const stripped = stripPrivateArguments(call.argumentsJson);
      if (stripped === call.argumentsJson) return call;
      changed = true;
      return { ...call, argumentsJson: stripped };
    });
    return changed ? { ...message, toolCalls: calls } : message;
  });
}

function has(text: string, ...needles: string[]): boolean {
  return needles.some((n) => text.includes(n));
}

/** Whether an error chunk says the request was too long for the model's context. */
export function isContextTooLong(code: string, message: string): boolean {
  const c = code.toLowerCase();
  const m = message.toLowerCase();
  if (has(c, "context_length", "context_too_long", "prompt_too_long")) return true;
  if (c === "invalid_request_error") return has(m, "context", "token", "length", "too long");
  return has(m, "context length", "context window", "maximum context", "too many tokens", "prompt is too long", "上下文", "token 数");
}

/** Whether an error chunk says the output limit was hit. */
export function isOutputLimitHit(code: string, message: string): boolean {
  const c = code.toLowerCase();
  const m = message.toLowerCase();
  if (c === "length" || has(c, "max_tokens", "max_output_tokens", "output_tokens")) {
    return !has(c, "context", "prompt_too_long");
  }
  const hit =
    has(m, "max_tokens", "max output token", "completion length", "output 超", "输出 token", "输出长度") ||
    (m.includes("output token") && m.includes("limit"));
  return hit && !has(m, "context length", "context window", "prompt is too long");
}
