// Cuts an item's extracted text into passages for embedding: fenced code blocks
// and tables stay whole, headings start sections and are repeated in front of
// every passage of their section, short paragraphs are joined, long ones are
// cut at sentence ends, and each passage ends with the start of the next one.
export interface ChunkerOptions {
  maxChars?: number;
  minChars?: number;
  overlapChars?: number;
  headingContextChars?: number;
}

const BOUNDARY = new Set(["。", "!", "?", ";", ".", "\n"]);
const FENCED = /```[\s\S]*?```/g;
const TABLE = /(?:^[ \t]*\|.+(?:\n|$))+/gm;
const HEADING = /^#{1,3}[ \t]+\S.*$/gm;
const PLACEHOLDER = /⟦BLOCK_(\d+)⟧/g;
const BLANK_LINE = /\n[ \t\r]*\n/;

/**
 * Cuts text into pieces of at most `size` characters: each cut falls just after
 * the last boundary character between 0.7 × size and size, or at size when there
 * is none there.
 */
export function cutSentences(text: string, size: number): string[] {
  const pieces: string[] = [];
  let rest = text;
  const floor = Math.floor(0.7 * size);
  while (rest.length > size) {
    let cut = size;
    for (let i = size - 1; i >= floor; i--) {
      if (BOUNDARY.has(rest[i]!)) {
        cut = i + 1;
        break;
      }
    }
    pieces.push(rest.slice(0, cut).trim());
    rest = rest.slice(cut).trim();
  }
  if (rest !== "") pieces.push(rest);
  return pieces;
}

interface Section {
  heading: string | null;
  body: string;
}

function sectionsOf(text: string): Section[] {
  const headings = [...text.matchAll(HEADING)];
  if (headings.length === 0) return [{ heading: null, body: text }];
  const out: Section[] = [];
  const before = text.slice(0, headings[0]!.index).trim();
  if (before !== "") out.push({ heading: null, body: before });
  headings.forEach((match, i) => {
    const start = match.index + match[0].length;
    const end = i + 1 < headings.length ? headings[i + 1]!.index : text.length;
    out.push({ heading: match[0].trim(), body: text.slice(start, end).trim() });
  });
  return out;
}

export class Chunker {
  readonly maxChars: number;
  readonly minChars: number;
  readonly overlapChars: number;
  readonly headingContextChars: number;

  constructor(options: ChunkerOptions = {}) {
    this.maxChars = options.maxChars ?? 800;
    this.minChars = options.minChars ?? 100;
    this.overlapChars = options.overlapChars ?? 80;
    this.headingContextChars = options.headingContextChars ?? 60;
  }

  split(text: string): string[] {
    if (text.trim() === "") return [];
    const blocks: string[] = [];
    const protect = (block: string): string => `⟦BLOCK_${blocks.push(block) - 1}⟧`;
    let work = text.replace(FENCED, (block) => protect(block));
    work = work.replace(TABLE, (run) => {
      if (run.includes("⟦BLOCK_")) return run;
      // The line break after the table stays, so the next line does not join its last row.
      return protect(run.trimEnd()) + (run.endsWith("\n") ? "\n" : "");
    });

    const passages: string[] = [];
    for (const section of sectionsOf(work)) passages.push(...this.#sectionPassages(section));

    const restored = passages
      .map((p) => p.replace(PLACEHOLDER, (whole, n: string) => blocks[Number(n)] ?? whole))
      .filter((p) => p.trim() !== "");

    if (this.overlapChars <= 0 || restored.length < 2) return restored;
    return restored.map((p, i) => (i + 1 < restored.length ? `${p}\n…${restored[i + 1]!.slice(0, this.overlapChars)}` : p));
  }

  #sectionPassages({ heading, body }: Section): string[] {
    if (body === "") return heading === null ? [] : [heading.slice(0, this.maxChars)];
    const prefix = heading === null ? "" : `${heading.slice(0, this.headingContextChars)}\n`;
    const paragraphs = body
      .split(BLANK_LINE)
      .map((p) => p.trim())
      .filter((p) => p !== "");
    const blocks: string[] = [];
    let acc = "";
    for (const paragraph of paragraphs) {
      if (acc.length + paragraph.length + 1 < this.minChars) {
        acc = acc === "" ? paragraph : `${acc}\n${paragraph}`;
      } else {
        if (acc !== "") blocks.push(acc);
        blocks.push(paragraph);
        acc = "";
      }
    }
    if (acc !== "") blocks.push(acc);
    const size = Math.min(this.maxChars, Math.max(200, this.maxChars - prefix.length));
    const out: string[] = [];
    for (const block of blocks) {
      const pieces = block.length > size ? cutSentences(block, size) : [block];
      for (const piece of pieces) out.push(prefix + piece);
    }
    return out;
  }
}
