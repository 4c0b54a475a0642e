// Parsing a text that grows piece by piece (a streamed answer) without parsing all of it
// again for every piece. The top-level blocks that no later line can change keep their
// trees (the same objects, so their drawings stay memoized); only the text from the first
// block that might still change is parsed again and its positions moved into place. Where
// the rule below cannot promise the same tree as a parse of the whole text, the whole text
// is parsed.
//
// A top-level block B is a safe place to start again when, in the text both versions share:
// - a blank line comes right before B and B's first line is not indented, so B continues no
//   paragraph, list item, quotation or indented code before it (a blank line ends paragraphs
//   and lazy lines; a list or quotation only goes on past one with an indented line or a new
//   item, which the earlier parse would have shown as part of it);
// - B's first line is complete (its line feed is there): whether that line closes the blocks
//   before it depends only on the line itself, and the earlier parse saw it whole.
// Link and footnote definitions reach across blocks, so: after a text holding a definition the
// whole text is parsed; a definition in the new part whose label could be written in the kept
// part (its first word occurs there) also makes the whole text parsed.
import type { Nodes, Root, RootContent } from "mdast";
import type { Point, Position } from "unist";
import { parseMarkdown } from "./parse";

/** How the latest tree was made. */
export type ParseMode = "same" | "tail" | "full";

function isBlank(code: number): boolean {
  return code === 0x20 || code === 0x09;
}

/** A line feed, then only blanks (a carriage return allowed at its end), then a line feed, right before `at`. */
function blankLineBefore(source: string, at: number): boolean {
  let i = at - 1;
  if (source.charCodeAt(i) !== 0x0a) return false;
  i--;
  if (source.charCodeAt(i) === 0x0d) i--;
  while (i >= 0 && isBlank(source.charCodeAt(i))) i--;
  return i >= 0 && source.charCodeAt(i) === 0x0a;
}

function startsFlush(source: string, at: number): boolean {
  const code = source.charCodeAt(at);
  // Not a blank, a line ending, or a byte order mark (dropped only at a text's very start).
  return !(isBlank(code) || code === 0x0a || code === 0x0d || code === 0xfeff || Number.isNaN(code));
}

function sharedLength(a: string, b: string): number {
  if (b.startsWith(a)) return a.length;
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

function isDefinition(node: Nodes): boolean {
  return node.type === "definition" || node.type === "footnoteDefinition";
}

function collectDefinitions(node: Nodes, out: Nodes[]): void {
  if (isDefinition(node)) out.push(node);
  if ("children" in node) for (const child of node.children) collectDefinitions(child, out);
}

function hasDefinition(node: Nodes): boolean {
  const found: Nodes[] = [];
  collectDefinitions(node, found);
  return found.length > 0;
}

function movePoint(point: Point, offset: number, lines: number): void {
  point.line += lines;
  if (point.offset !== undefined) point.offset += offset;
}

function movePositions(node: Nodes, offset: number, lines: number): void {
  const position: Position | undefined = node.position;
  if (position) {
    movePoint(position.start, offset, lines);
    movePoint(position.end, offset, lines);
  }
  if ("children" in node) for (const child of node.children) movePositions(child, offset, lines);
}

/** Keeps the tree of the previous text to parse the next one from its last block that may still change. */
export class IncrementalMarkdown {
  #source: string | null = null;
  #tree: Root | null = null;
  // Whether a kept top-level block holds a definition, by block.
  readonly #definitions = new WeakMap<RootContent, boolean>();
  /** How the latest tree was made. */
  mode: ParseMode = "full";

  parse(source: string): Root {
    if (this.#tree && this.#source === source) {
      this.mode = "same";
      return this.#tree;
    }
    let tree = this.#tree && this.#source !== null ? this.#fromTail(this.#source, this.#tree, source) : null;
    this.mode = tree ? "tail" : "full";
    tree ??= parseMarkdown(source);
    this.#source = source;
    this.#tree = tree;
    return tree;
  }

  #holdsDefinition(block: RootContent): boolean {
    let known = this.#definitions.get(block);
    if (known === undefined) {
      known = hasDefinition(block);
      this.#definitions.set(block, known);
    }
    return known;
  }

  /** The index of the last top-level block from which the new text may be parsed again, or -1. */
  #restartAt(previous: string, tree: Root, shared: number): number {
    const blocks = tree.children;
    for (let k = blocks.length - 1; k >= 1; k--) {
      const start = blocks[k]!.position?.start.offset;
      if (start === undefined) return -1;
      const lineEnd = previous.indexOf("\n", start);
      if (lineEnd < 0 || lineEnd >= shared) continue;
      if (blankLineBefore(previous, start) && startsFlush(previous, start)) return k;
    }
    return -1;
  }

  #fromTail(previous: string, tree: Root, source: string): Root | null {
    const k = this.#restartAt(previous, tree, sharedLength(previous, source));
    if (k < 1) return null;
    // A definition of the previous text may have shaped any block, and may yet turn out
    // to be no definition (a title that a later piece leaves open).
    if (tree.children.some((block) => this.#holdsDefinition(block))) return null;
    const kept = tree.children.slice(0, k);
    const first = tree.children[k]!.position!.start;
    const offset = first.offset!;
    const tail = parseMarkdown(source.slice(offset));
    const definitions: Nodes[] = [];
    collectDefinitions(tail, definitions);
    if (definitions.length > 0) {
      const before = source.slice(0, offset).toLowerCase().toUpperCase();
      for (const definition of definitions) {
        const word = ("identifier" in definition ? definition.identifier : "").trim().split(/\s+/)[0] ?? "";
        if (word === "" || before.includes(word.toUpperCase())) return null;
      }
    }
    const lines = first.line - 1;
    for (const block of tail.children) movePositions(block, offset, lines);
    const root: Root = { type: "root", children: [...kept, ...tail.children] };
    if (tree.position && tail.position) {
      const end = { ...tail.position.end };
      movePoint(end, offset, lines);
      root.position = { start: { ...tree.position.start }, end };
    }
    return root;
  }
}
