// The composer's field as data: reading its nodes back into the text that is
// sent (mention chips become their tokens), and building chips and text into it.
import { mentionToken, splitMentions, type MentionRef } from "../mentions";

export interface ComposerValue {
  text: string;
  /** The keys of the chips in the text, in order. */
  mentionKeys: string[];
}

/** The reference a chip stands for; null for a key of neither kind. */
export function refFromChip(key: string, name: string): MentionRef | null {
  if (key.startsWith("s:")) return { kind: "space", spaceId: key.slice(2), name };
  if (key.startsWith("i:")) return { kind: "item", itemId: key.slice(2), name };
  return null;
}

const BLOCKS = new Set(["P", "DIV"]);

/** Walks the field depth first: text, chips as tokens, line breaks, blocks opening a line. */
export function readComposerValue(root: Node): ComposerValue {
  const parts: string[] = [];
  const mentionKeys: string[] = [];
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) {
        parts.push(child.nodeValue ?? "");
        continue;
      }
      if (!(child instanceof Element)) continue;
      const key = child.getAttribute("data-mention-key");
      if (key !== null) {
        const ref = refFromChip(key, child.getAttribute("data-mention-name") ?? "");
        if (ref) {
          parts.push(mentionToken(ref));
          mentionKeys.push(key);
        }
        continue;
      }
      if (child.tagName === "BR") {
        parts.push("\n");
        continue;
      }
      if (BLOCKS.has(child.tagName)) parts.push("\n");
      walk(child);
    }
  };
  walk(root);
  return { text: parts.join(""), mentionKeys };
}

export const CHIP_CLASS =
  "mx-0.5 inline-block rounded bg-primary/10 px-1 align-baseline text-[13px] leading-5 text-primary select-none";

/** An inline chip that cannot be edited, showing "@" and the name. */
export function createChip(doc: Document, name: string, key: string): HTMLElement {
  const chip = doc.createElement("span");
  chip.setAttribute("contenteditable", "false");
  chip.setAttribute("data-mention-key", key);
  chip.setAttribute("data-mention-name", name);
  chip.className = CHIP_CLASS;
  chip.textContent = `@${name}`;
  return chip;
}

/** Replaces the field's content by the text, each mention token a chip. */
export function fillComposer(root: HTMLElement, text: string): void {
  const doc = root.ownerDocument;
  const nodes = splitMentions(text).map((segment) => {
    if (segment.kind === "text") return doc.createTextNode(segment.text);
    const { ref } = segment;
    return createChip(doc, ref.name, ref.kind === "space" ? `s:${ref.spaceId}` : `i:${ref.itemId}`);
  });
  root.replaceChildren(...nodes);
}

/** The collapsed range at the end of the field's content. */
export function rangeAtEnd(root: HTMLElement): Range {
  const range = root.ownerDocument.createRange();
  range.selectNodeContents(root);
  range.collapse(false);
  return range;
}

/** The selection's first range when it lies inside the field. */
export function rangeInside(root: HTMLElement): Range | null {
  const selection = root.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  return root.contains(range.commonAncestorContainer) ? range : null;
}

export function placeCaret(root: HTMLElement, range: Range): void {
  const selection = root.ownerDocument.getSelection();
  if (!selection) return;
  selection.removeAllRanges();
  selection.addRange(range);
}

/**
 * Puts a chip at the range, preceded by a space when the character just before
 * a collapsed range inside a text node is neither a space nor a line feed, and
 * followed by one space; answers the collapsed range after that space.
 */
export function insertChipAt(range: Range, name: string, key: string): Range {
  const doc = range.startContainer.ownerDocument ?? document;
  if (!range.collapsed) range.deleteContents();
  const nodes: Node[] = [];
  const at = range.startContainer;
  if (at.nodeType === Node.TEXT_NODE && range.startOffset > 0) {
    const before = (at.nodeValue ?? "")[range.startOffset - 1];
    if (before !== " " && before !== "\n") nodes.push(doc.createTextNode(" "));
  }
  const trailing = doc.createTextNode(" ");
  nodes.push(createChip(doc, name, key), trailing);
  const fragment = doc.createDocumentFragment();
  fragment.append(...nodes);
  range.insertNode(fragment);
  const after = doc.createRange();
  after.setStartAfter(trailing);
  after.collapse(true);
  return after;
}

/** Puts a plain text node in place of the range; answers the collapsed range after it. */
export function insertTextAt(range: Range, text: string): Range {
  const doc = range.startContainer.ownerDocument ?? document;
  range.deleteContents();
  const node = doc.createTextNode(text);
  range.insertNode(node);
  const after = doc.createRange();
  after.setStartAfter(node);
  after.collapse(true);
  return after;
}
