// Mentions of library items and Spaces inside a message: their text form
// ("[[m:i:<id>|<name>]]", "[[m:s:<id>|<name>]]"), reading them back, and the
// mention block that hands the model what the mentioned things contain.
import type { MentionLibrary } from "../engine/turn_hooks";

export type MentionRef = { kind: "space"; spaceId: string; name: string } | { kind: "item"; itemId: string; name: string };

export type MentionSegment = { kind: "text"; text: string } | { kind: "mention"; ref: MentionRef };

/** One chip per mentioned thing in the chat input. */
export function mentionKey(ref: MentionRef): string {
  return ref.kind === "space" ? `s:${ref.spaceId}` : `i:${ref.itemId}`;
}

const unsafe = (text: string) => text.replace(/[[\]|]/g, "_");

/** The token written into the message; "[", "]" and "|" in the id and the name become "_". */
export function mentionToken(ref: MentionRef): string {
  return ref.kind === "space"
    ? `[[m:s:${unsafe(ref.spaceId)}|${unsafe(ref.name)}]]`
    : `[[m:i:${unsafe(ref.itemId)}|${unsafe(ref.name)}]]`;
}

/** Group 1 the kind letter, group 2 the id, group 3 the name. */
export const MENTION_TOKEN_PATTERN = /\[\[m:([is]):([^|\]]+)\|([^\]]*)\]\]/g;

function refOf(match: RegExpExecArray): MentionRef {
  const [, kind, id = "", name = ""] = match;
  return kind === "s" ? { kind: "space", spaceId: id, name } : { kind: "item", itemId: id, name };
}

/** Fresh per call: the global pattern keeps its position between uses. */
function tokens(text: string): IterableIterator<RegExpExecArray> {
  return text.matchAll(new RegExp(MENTION_TOKEN_PATTERN.source, "g"));
}

/** The text as ordered segments; empty stretches of text are left out. */
export function splitMentions(text: string): MentionSegment[] {
  const out: MentionSegment[] = [];
  let at = 0;
  for (const match of tokens(text)) {
    if (match.index > at) out.push({ kind: "text", text: text.slice(at, match.index) });
    out.push({ kind: "mention", ref: refOf(match) });
    at = match.index + match[0].length;
  }
  if (at < text.length) out.push({ kind: "text", text: text.slice(at) });
  return out;
}

/** Every mentioned thing in order of appearance, repeats included. */
export function extractMentions(text: string): MentionRef[] {
  return [...tokens(text)].map(refOf);
}

/** The text with every token written as "@" + name (copying, and the text for the model). */
export function mentionsToPlainText(text: string): string {
  return text.replace(new RegExp(MENTION_TOKEN_PATTERN.source, "g"), (_all, _kind, _id, name: string) => `@${name}`);
}

/** The most characters of one item's text inlined, and of all inlined texts of one message. */
export const MENTION_ITEM_MAX_CHARS = 5000;
export const MENTION_TOTAL_MAX_CHARS = 10000;

/** "<n> B", "<x.y> KB" or "<x.y> MB". */
export function formatItemSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const STATUS_TEXTS: Readonly<Record<string, string>> = {
  done: "已索引",
  indexing: "索引中",
  failed: "索引失败",
};

export function formatIndexStatus(status: string): string {
  if (status === "") return "未索引";
  return STATUS_TEXTS[status] ?? status;
}

const FENCE = "  ```";
const TOOLS_LINE = "工具:`library_get(id, with_content=true)` 读未 inline 的全文 · `library_search(query)` 跨资料库找";

/**
 * The mention block put in front of the text for the model: each mentioned item
 * with its size and index status and, within the limits, its extracted text;
 * each mentioned Space with its item count. Empty for no mentions.
 */
export async function buildMentionBlock(mentions: readonly MentionRef[], library: MentionLibrary): Promise<string> {
  if (mentions.length === 0) return "";
  const lines = ["【已附加资料】"];
  let inlined = 0;
  let notInlined = false;
  for (const mention of mentions) {
    if (mention.kind === "space") {
      try {
        const items = await library.listItems(mention.spaceId);
        lines.push(`- Space: ${mention.name} (${items.length} 个文件 · spaceId: ${mention.spaceId})`);
      } catch {
        lines.push(`- Space: ${mention.name} (spaceId: ${mention.spaceId})`);
      }
      notInlined = true;
      continue;
    }
    let item;
    try {
      item = await library.getItem(mention.itemId);
    } catch {
      lines.push(`- 文件: ${mention.name} (id: ${mention.itemId})`);
      notInlined = true;
      continue;
    }
    if (!item) continue;
    lines.push(`- 文件: ${item.displayName} (id: ${item.id} · ${formatItemSize(item.sizeBytes)} · ${formatIndexStatus(item.indexStatus)})`);
    if (item.indexStatus !== "done") continue;
    if (inlined >= MENTION_TOTAL_MAX_CHARS) {
      notInlined = true;
      continue;
    }
    let text: string | null | undefined;
    try {
      text = await library.getExtractedText(item.id);
    } catch {
      text = null;
    }
    if (
      typeof text === "string" &&
      text.trim() !== "" &&
      text.length <= MENTION_ITEM_MAX_CHARS &&
      inlined + text.length <= MENTION_TOTAL_MAX_CHARS
    ) {
      lines.push(FENCE, ...text.trim().split("\n").map((line) => `  ${line}`), FENCE);
      inlined += text.length;
    } else {
      notInlined = true;
    }
  }
  if (notInlined) lines.push(TOOLS_LINE);
  lines.push("【/已附加资料】", "");
  return lines.join("\n");
}
