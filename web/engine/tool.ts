// The contract every tool implements, and how the tool list is offered to the model.

import { z } from "zod";
import type { CitationStore } from "./citations";
import type { ContentBlock } from "./messages";
import type { ToolDefinition } from "./stream_types";
import type { WorkdirFiles } from "./workdir_files";

export type ToolEvent =
  | { type: "progress"; data: Record<string, unknown> }
  | { type: "final"; content: string; contentBlocks?: ContentBlock[]; isError: boolean };

export interface ToolContext {
  /** For a sub-agent run: the parent conversation. */
  conversationId: string;
  userId: string;
  /** The turn's abort signal; tools stop when it aborts. */
  signal: AbortSignal;
  citationStore: CitationStore;
  /** Loaded deferred tool names; `tool_search` adds to it. */
  discoveredTools: Set<string>;
  /** For a sub-agent run: the parent's assistant message. */
  currentAssistantMessageId: string;
  /** 0 for the main agent. */
  depth: number;
  /** The id of this call (absent in the step's shared context). */
  toolUseId?: string;
  /** Every file call of the tool: bound to the conversation's working folder. */
  files: WorkdirFiles;
}

/** A schema of the validator (zod), or a plain JSON Schema object. */
export type ToolInputSchema = z.ZodType | Record<string, unknown>;

export interface PermissionCheck {
  allowed: boolean;
  denyReason?: string;
  /** Allowed, but only with the user's answer: no rule or grant may pass it (the finding). */
  askReason?: string;
  /** See `ApprovalRequest.watchedFiles`. */
  watchedFiles?: Record<string, string>;
}

/**
 * Any object with these members is a tool. The optional members have defaults:
 * `requiresApproval` answers `isDestructive`, `checkPermissions` allows.
 */
export interface Tool {
  readonly name: string;
  readonly description: string;
  readonly inputSchema: ToolInputSchema;
  readonly isConcurrencySafe: boolean;
  readonly isDestructive: boolean;
  /** Not offered to the model until `tool_search` has loaded it. */
  readonly isDeferred?: boolean;
  readonly maxResultChars: number;
  requiresApproval?(input: Record<string, unknown>, ctx: ToolContext): Promise<boolean>;
  checkPermissions?(input: Record<string, unknown>, ctx: ToolContext): Promise<PermissionCheck>;
  /** The text permission rules match against (for example the command of a shell tool). */
  getRuleMatchContent?(input: Record<string, unknown>): string | undefined;
  call(input: Record<string, unknown>, ctx: ToolContext): AsyncIterable<ToolEvent>;
}

/** The events of a tool that has them all at once, as the stream `call` answers. */
export function toolEvents(...events: ToolEvent[]): AsyncIterable<ToolEvent> {
  return {
    [Symbol.asyncIterator]() {
      let next = 0;
      return {
        next: () =>
          Promise.resolve<IteratorResult<ToolEvent>>(
            next < events.length ? { value: events[next++]!, done: false } : { value: undefined, done: true },
          ),
      };
    },
  };
}

/** What the engine hands to the pipeline for one call. */
export interface PendingToolCall {
  id: string;
  name: string;
  /** The raw text as the model streamed it. */
  argumentsJson: string;
  /** {} when the arguments were not an object; carries `_parseError` when they were not JSON. */
  parsed: Record<string, unknown>;
}

export function isValidatorSchema(schema: unknown): schema is z.ZodType {
  return typeof schema === "object" && schema !== null && "_zod" in schema;
}

const converted = new WeakMap<object, Record<string, unknown>>();

/** The JSON Schema (draft 2020-12) the model receives for a tool's input. */
export function toJsonSchema(schema: ToolInputSchema): Record<string, unknown> {
  if (!isValidatorSchema(schema)) return schema;
  const cached = converted.get(schema);
  if (cached) return cached;
  // "input" describes what the model may send: defaults are optional, and only
  // closed (strict) objects forbid additional properties.
  const out = z.toJSONSchema(schema, { target: "draft-2020-12", io: "input", unrepresentable: "any" }) as Record<
    string,
    unknown
  >;
  converted.set(schema, out);
  return out;
}

/** The definitions for every tool that is not deferred or whose name is discovered, in list order. */
export function toolDefinitionsFor(tools: readonly Tool[], discovered: ReadonlySet<string>): ToolDefinition[] {
  const out: ToolDefinition[] = [];
  for (const tool of tools) {
    if (tool.isDeferred && !discovered.has(tool.name)) continue;
    out.push({ name: tool.name, description: tool.description, parametersJsonSchema: toJsonSchema(tool.inputSchema) });
  }
  return out;
}

/** The system section that lists deferred tools not yet loaded, or null when there are none. */
export function deferredToolsSection(tools: readonly Tool[], discovered: ReadonlySet<string>): string | null {
  const names = tools.filter((t) => t.isDeferred && !discovered.has(t.name)).map((t) => t.name);
  if (names.length === 0) return null;
  return [
    "<available-deferred-tools>",
    "以下工具存在但 schema 尚未加载。使用 tool_search 并指定 'select:工具名' 加载后才能调用:",
    ...names,
    "</available-deferred-tools>",
  ].join("\n");
}
