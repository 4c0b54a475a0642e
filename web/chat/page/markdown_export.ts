// The conversation as a Markdown document, built from the blocks in memory: user
// messages and answer texts; reasoning, tool calls, errors and notices are left out.
import type { Block } from "../blocks";

export const FALLBACK_TITLE = "对话";

interface Entry {
  role: "user" | "assistant";
  texts: string[];
}

export function conversationToMarkdown(blocks: readonly Block[], title: string | null | undefined): string {
  const entries: Entry[] = [];
  for (const block of blocks) {
    if (block.kind === "user") entries.push({ role: "user", texts: [block.text] });
    else if (block.kind === "text") {
      const last = entries.at(-1);
      if (last && last.role === "assistant") last.texts.push(block.text);
      else entries.push({ role: "assistant", texts: [block.text] });
    }
  }
  const lines = [`# ${title || FALLBACK_TITLE}`, ""];
  for (const entry of entries) {
    if (entry.role === "user") lines.push("---", "", "**用户**", "", entry.texts[0] ?? "", "");
    else lines.push("---", "", entry.texts.join("\n\n"), "");
  }
  return lines.join("\n");
}

/** The file name offered for the export: characters a file name cannot hold become "_". */
export function markdownFileName(title: string | null | undefined): string {
  return `${(title || FALLBACK_TITLE).replace(/[\\/:*?"<>|]/g, "_")}.md`;
}
