// TeX formulas: the answer's delimiters, and drawing that repairs common faults of cut-short
// or garbled formulas before it falls back to the source text.
import katex from "katex";

/** `\[`…`\]` as `$$`…`$$` and `\(`…`\)` as `$`…`$`, each pair the shortest match, across lines. */
export function normalizeTexDelimiters(text: string): string {
  return text
    .replace(/\\\[([\s\S]*?)\\\]/g, (_m, body: string) => `$$${body}$$`)
    .replace(/\\\(([\s\S]*?)\\\)/g, (_m, body: string) => `$${body}$`);
}

/** Applied in this order, each to every match. */
const REPAIRS: ReadonlyArray<readonly [RegExp, string]> = [
  [/\\cdotp\b/g, "\\cdot"],
  [/\\ordgroup\s*\{([^{}]*)\}/g, "$1"],
  [/[\^_]\s*$/g, ""],
  [/\\frac\s*\{([^{}]*)\}\s*$/g, "$1"],
];

export function repairTex(tex: string): string {
  return REPAIRS.reduce((text, [pattern, replacement]) => text.replace(pattern, replacement), tex);
}

const FALLBACK_ESCAPES: Readonly<Record<string, string>> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

function render(tex: string, displayMode: boolean): string {
  return katex.renderToString(tex, { displayMode, throwOnError: true, strict: "ignore" });
}

/** HTML of a formula; never throws. */
export function renderTex(tex: string, displayMode: boolean): string {
  try {
    return render(tex, displayMode);
  } catch {
    const repaired = repairTex(tex);
    if (repaired !== tex) {
      try {
        return render(repaired, displayMode);
      } catch {
        // falls back below
      }
    }
    const escaped = tex.replace(/[&<>"']/g, (ch) => FALLBACK_ESCAPES[ch] ?? ch);
    return `<span class="math-fallback-raw">${escaped}</span>`;
  }
}
