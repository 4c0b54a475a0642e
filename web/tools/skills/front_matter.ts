// The front-matter reader shared by skill files, sub-agent definitions and plugin files: a
// block of "key: value" lines between two "---" lines at the top of a Markdown text.
// Block lists ("key:" followed by indented "- item" lines) become lists of texts; inline
// lists in brackets stay text.

export type FrontMatterValue = string | number | boolean | null | string[];

export interface ParsedFrontMatter {
  frontmatter: Record<string, FrontMatterValue>;
  body: string;
}

const INTEGER = /^-?\d+$/;
const DECIMAL = /^-?\d+\.\d+$/;

function unquote(value: string): string {
  if (value.length >= 2) {
    const first = value[0];
    if ((first === '"' || first === "'") && value.endsWith(first)) return value.slice(1, -1);
  }
  return value;
}

function typed(raw: string): FrontMatterValue {
  const value = unquote(raw);
  if (value === "true") return true;
  if (value === "false") return false;
  if (value === "null" || value === "~" || value === "") return null;
  if (INTEGER.test(value) || DECIMAL.test(value)) return Number(value);
  return value;
}

const startsWithBlank = (line: string) => /^\s/.test(line);
const LIST_ITEM = /^\s+-(?:\s(.*))?$/;

export function parseFrontMatter(text: string): ParsedFrontMatter {
  const lines = text.split("\n");
  const close = lines[0]?.trim() === "---" ? lines.findIndex((line, i) => i > 0 && line.trim() === "---") : -1;
  if (close < 0) return { frontmatter: {}, body: text };

  const frontmatter: Record<string, FrontMatterValue> = {};
  const header = lines.slice(1, close);
  for (let i = 0; i < header.length; i++) {
    const line = header[i]!;
    const trimmed = line.trim();
    if (trimmed === "" || trimmed.startsWith("#")) continue;
    const colon = line.indexOf(":");
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim();
    const value = line.slice(colon + 1).trim();
    if (value !== "") {
      frontmatter[key] = typed(value);
      continue;
    }
    const items: string[] = [];
    while (i + 1 < header.length) {
      const next = header[i + 1]!;
      if (next.trim() !== "" && !startsWithBlank(next)) break;
      i++;
      const item = LIST_ITEM.exec(next);
      if (item) items.push(unquote((item[1] ?? "").trim()));
    }
    if (items.length > 0) frontmatter[key] = items;
  }
  return { frontmatter, body: lines.slice(close + 1).join("\n") };
}
