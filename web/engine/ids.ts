// Identifiers of stored records: a prefix, the epoch milliseconds at creation and
// a random suffix, joined by "_". Readers treat them as opaque text.

export interface IdSource {
  now(): number;
  /** A uniform random number in [0, 1). */
  random(): number;
}

const defaultSource: IdSource = { now: () => Date.now(), random: () => Math.random() };
let source: IdSource = defaultSource;

/** Replaces the clock and the random source (tests); without an argument restores the defaults. */
export function setIdSource(next?: IdSource): void {
  source = next ?? defaultSource;
}

const B36 = "0123456789abcdefghijklmnopqrstuvwxyz";

/** The random number 0..65535 as four lower-case hexadecimal digits. */
export function hex4(): string {
  return Math.floor(source.random() * 0x10000)
    .toString(16)
    .padStart(4, "0");
}

/** `count` random characters from 0-9 and a-z. */
export function base36(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += B36[Math.floor(source.random() * 36)];
  return out;
}

function make(prefix: string, suffix: string): string {
  return `${prefix}_${source.now()}_${suffix}`;
}

/** A new conversation and a branch copy. */
export const newConversationId = (): string => make("conv", base36(6));
/** The user's message written by the chat service, and messages copied into a branch. */
export const newChatMessageId = (): string => make("msg", base36(6));
/** Every message the turn engine, the summary compaction and sub-agent runs produce. */
export const newEngineMessageId = (): string => make("msg", hex4());
export const newMemoryId = (): string => make("mem", hex4());
export const newAutoMemoryId = (): string => make("mem_auto", base36(5));
export const newSpaceId = (): string => make("space", hex4());
export const newItemId = (): string => make("item", hex4());
export const chunkId = (itemId: string, position: number): string => `${itemId}_chunk_${position}`;
export const newTaskId = (): string => make("task", hex4());
export const newAsyncAgentId = (): string => make("asyncagent", hex4());
/** The conversation of one sub-agent run, below its parent conversation. */
export const newSubConversationId = (parentConversationId: string): string => make(`sub_${parentConversationId}`, hex4());
export const newCronId = (): string => make("cron", base36(6));

/** Items of the approval queue: approval "a", question "q", upload "u", plan approval "plan". */
export type QueueItemPrefix = "a" | "q" | "u" | "plan";
export const newQueueItemId = (prefix: QueueItemPrefix): string => make(prefix, base36(6));

/** The placeholder tool result that the message normalizer inserts; never stored. */
export const orphanResultId = (assistantId: string, toolCallId: string): string => `${assistantId}_orphan_${toolCallId}`;

/** Fixed ids of one-shot requests that are not part of a conversation. */
export const ONE_SHOT_IDS = {
  title: "title_gen_user",
  memoryExtraction: "mem_ext_user",
  summary: "summary_user",
} as const;
export const workflowMessageId = (): string => `wf_${source.now()}`;
