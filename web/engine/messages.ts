// The message records that the engine, the chat service and the views exchange.

export type Role = "user" | "assistant" | "tool" | "system";

export interface TextBlock {
  type: "text";
  text: string;
}

export interface ImageBlock {
  type: "image";
  source: { type: "base64"; media_type: string; data: string };
}

export type ContentBlock = TextBlock | ImageBlock;

/** One call the model made: the arguments exactly as streamed, as JSON text. */
export interface ToolCall {
  id: string;
  name: string;
  argumentsJson: string;
}

export interface ChatMessage {
  /** Identifier of the stored row; never sent to the model. */
  id: string;
  role: Role;
  content?: string | ContentBlock[];
  reasoningContent?: string;
  /** On a tool message: the call it answers. */
  toolCallId?: string;
  /** On an assistant message: absent rather than empty. */
  toolCalls?: ToolCall[];
  /**
   * On a tool message: the call failed. Kept so that a conversation redrawn
   * from storage still shows the failure; never sent to the model.
   */
  isError?: boolean;
  /**
   * On an assistant message: the answer was cut short by a stop; its text is what
   * had arrived by then. Shown on a redraw; never sent to the model.
   */
  interrupted?: boolean;
  /**
   * On a stored user message: how its turn stands. "pending" while the turn runs
   * (a turn the program did not live to finish keeps it), "failed" when the turn
   * ended in an error, "stopped" when the user stopped it; absent once it ended
   * well. Never sent to the model.
   */
  turnStatus?: TurnStatus;
}

export type TurnStatus = "pending" | "failed" | "stopped";

const TURN_STATUSES: readonly string[] = ["pending", "failed", "stopped"];

/** A file the user attached to a message (kept beside the message, not in it). */
export interface Attachment {
  name: string;
  /** Lower case, without the dot; empty when the name has none. */
  ext: string;
  absPath: string;
}

/**
 * The text of a content: absent is "", text is itself, a block list is the
 * concatenation of its text blocks and a short marker for each image.
 */
export function contentToText(content: string | ContentBlock[] | undefined | null): string {
  if (content === undefined || content === null) return "";
  if (typeof content === "string") return content;
  let out = "";
  for (const block of content) {
    if (block.type === "text") out += block.text;
    else if (block.type === "image") out += `[image: ${block.source.media_type}, ${block.source.data.length}B base64]`;
  }
  return out;
}

/** The columns of one `messages` row that carry a `ChatMessage`. */
export interface StoredMessageColumns {
  id: string;
  role: Role;
  content: string | null;
  content_blocks_json: string | null;
  reasoning_content: string | null;
  tool_call_id: string | null;
  tool_calls_json: string | null;
}

// A row without calls of its own carries its marks in `tool_calls_json` instead,
// as a JSON object: a tool result {"isError": true}, an answer cut short by a stop
// {"interrupted": true}, a user message {"turn": "pending" | "failed" | "stopped"}.
// Readers take that column only when it is an array, so the object is invisible
// to them, and rows written before the marks existed (null there) read unmarked.

/** The marks of a message as its `tool_calls_json` holds them, or null. */
export function marksColumn(message: ChatMessage): string | null {
  if (message.role === "tool" && message.isError === true) return JSON.stringify({ isError: true });
  if (message.role === "assistant" && message.interrupted === true) return JSON.stringify({ interrupted: true });
  if (message.role === "user" && message.turnStatus !== undefined) return JSON.stringify({ turn: message.turnStatus });
  return null;
}

/** The marks column of a user message whose turn stands so (null: ended well). */
export function turnStatusColumn(status: TurnStatus | null): string | null {
  return status === null ? null : JSON.stringify({ turn: status });
}

function toolCallsColumn(message: ChatMessage): string | null {
  if (message.toolCalls) return JSON.stringify(message.toolCalls);
  return marksColumn(message);
}

function marksOf(text: string | null | undefined): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The stored form of a message (the caller adds conversation, position and times). */
export function messageToColumns(message: ChatMessage): StoredMessageColumns {
  const blocks = Array.isArray(message.content);
  return {
    id: message.id,
    role: message.role,
    content: blocks ? null : typeof message.content === "string" ? message.content : null,
    content_blocks_json: blocks ? JSON.stringify(message.content) : null,
    reasoning_content: message.reasoningContent ?? null,
    tool_call_id: message.toolCallId ?? null,
    tool_calls_json: toolCallsColumn(message),
  };
}

function parseArray(text: string | null | undefined): unknown[] | undefined {
  if (typeof text !== "string") return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

/** What stands in a stored block list for a block that cannot be read. */
export const UNREADABLE_BLOCK_TEXT = "[无法读取的内容]";
/** The name a stored tool call without a readable one is shown and sent with. */
export const UNREADABLE_TOOL_NAME = "unknown_tool";

const reportedRows = new Set<string>();

/**
 * Rows written by an older or interrupted run may hold anything: each damaged
 * row is logged once a run, naming the column.
 */
export function reportDamage(rowId: string, what: string): void {
  if (reportedRows.has(rowId)) return;
  reportedRows.add(rowId);
  console.warn(`[ChatMessage] 消息 ${rowId} 存有无法读取的内容,已略过或以占位代替:${what}`);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A stored content block as the views and the model take it, or null when it is not one. */
function readBlock(value: unknown): ContentBlock | null {
  if (!isRecord(value)) return null;
  if (value.type === "text") return typeof value.text === "string" ? { type: "text", text: value.text } : null;
  if (value.type !== "image" || !isRecord(value.source)) return null;
  const { media_type, data } = value.source;
  if (typeof media_type !== "string" || typeof data !== "string") return null;
  return { type: "image", source: { type: "base64", media_type, data } };
}

function readBlocks(rowId: string, values: unknown[]): ContentBlock[] {
  return values.map((value) => {
    const block = readBlock(value);
    if (block) return block;
    reportDamage(rowId, "content_blocks_json");
    return { type: "text", text: UNREADABLE_BLOCK_TEXT };
  });
}

/** Stored calls as the engine takes them: one without an id answers nothing and is left out. */
function readCalls(rowId: string, values: unknown[]): ToolCall[] {
  const calls: ToolCall[] = [];
  for (const value of values) {
    if (!isRecord(value) || typeof value.id !== "string") {
      reportDamage(rowId, "tool_calls_json");
      continue;
    }
    const name = typeof value.name === "string" && value.name !== "" ? value.name : UNREADABLE_TOOL_NAME;
    const argumentsJson = typeof value.argumentsJson === "string" ? value.argumentsJson : "{}";
    if (name !== value.name || argumentsJson !== value.argumentsJson) reportDamage(rowId, "tool_calls_json");
    calls.push({ id: value.id, name, argumentsJson });
  }
  return calls;
}

/**
 * Reads a stored row back. A block list that parses as a JSON array takes the
 * place of the text; tool calls are used when they parse as an array; a row's
 * marks are read from the same column; unparsable JSON is ignored. What such an
 * array holds is checked: a block that is not one becomes a placeholder text, a
 * call without an id is left out, a missing name or arguments get stand-ins.
 */
export function messageFromColumns(row: {
  id: string;
  role: string;
  content?: string | null;
  content_blocks_json?: string | null;
  reasoning_content?: string | null;
  tool_call_id?: string | null;
  tool_calls_json?: string | null;
}): ChatMessage {
  const message: ChatMessage = { id: row.id, role: row.role as Role };
  const blocks = parseArray(row.content_blocks_json);
  if (blocks) message.content = readBlocks(row.id, blocks);
  else if (typeof row.content === "string") message.content = row.content;
  if (typeof row.reasoning_content === "string") message.reasoningContent = row.reasoning_content;
  if (typeof row.tool_call_id === "string") message.toolCallId = row.tool_call_id;
  const stored = parseArray(row.tool_calls_json);
  const calls = stored ? readCalls(row.id, stored) : [];
  if (calls.length > 0) message.toolCalls = calls;
  const marks = marksOf(row.tool_calls_json);
  if (marks) {
    if (message.role === "tool" && marks.isError === true) message.isError = true;
    if (message.role === "assistant" && marks.interrupted === true) message.interrupted = true;
    if (message.role === "user" && typeof marks.turn === "string" && TURN_STATUSES.includes(marks.turn)) {
      message.turnStatus = marks.turn as TurnStatus;
    }
  }
  return message;
}
