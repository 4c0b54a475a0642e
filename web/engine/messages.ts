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

/**
 * Reads a stored row back. A block list that parses as a JSON array takes the
 * place of the text; tool calls are used when they parse as an array; a row's
 * marks are read from the same column; unparsable JSON is ignored.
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
  if (blocks) message.content = blocks as ContentBlock[];
  else if (typeof row.content === "string") message.content = row.content;
  if (typeof row.reasoning_content === "string") message.reasoningContent = row.reasoning_content;
  if (typeof row.tool_call_id === "string") message.toolCallId = row.tool_call_id;
  const calls = parseArray(row.tool_calls_json);
  if (calls && calls.length > 0) message.toolCalls = calls as ToolCall[];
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
