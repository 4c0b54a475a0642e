// Text functions applied to a shell command before it is judged: heredoc bodies with
// quoted delimiters cut out, three quote views, harmless redirections removed, two
// escape tests and the shell-word tokenizer. Synchronous, text only.
//
// Positions count UTF-16 code units; a line end is "\n"; "escaped" means preceded
// by an odd number of consecutive backslashes.
import { parse, type ParseEntry } from "shell-quote";

export interface HeredocResult {
  processedCommand: string;
}

export interface QuoteViews {
  /** Everything outside single quotes: double-quoted content stays, quote characters go. */
  withDoubleQuotes: string;
  /** Only what stands outside every kind of quotes. */
  fullyUnquoted: string;
  /** Like `fullyUnquoted`, but the opening and closing quote characters stay. */
  unquotedKeepQuoteChars: string;
}

export type ShellToken = ParseEntry;

export type ShellWordsResult = { success: true; tokens: ShellToken[] } | { success: false; error: string };

/** Whether an odd number of backslashes stands right before `position`. */
export function isEscapedAt(text: string, position: number): boolean {
  let count = 0;
  for (let i = position - 1; i >= 0 && text[i] === "\\"; i--) count++;
  return count % 2 === 1;
}

/** Whether `char` occurs in the text other than right after a backslash. */
export function hasUnescapedChar(text: string, char: string): boolean {
  if (char.length !== 1) throw new Error("hasUnescapedChar only works with single characters");
  let i = 0;
  while (i < text.length) {
    if (text[i] === "\\" && i + 1 < text.length) {
      i += 2;
      continue;
    }
    if (text[i] === char) return true;
    i++;
  }
  return false;
}

/** Removes "2>&1", "> /dev/null" (optionally from fd 0-2) and "< /dev/null". */
export function stripSafeRedirections(text: string): string {
  return text
    .replace(/\s+2\s*>&\s*1(?=\s|$)/g, "")
    .replace(/[012]?\s*>\s*\/dev\/null(?=\s|$)/g, "")
    .replace(/\s*<\s*\/dev\/null(?=\s|$)/g, "");
}

export function splitQuoteViews(text: string, jq: boolean): QuoteViews {
  let withDoubleQuotes = "";
  let fullyUnquoted = "";
  let keep = "";
  let inSingle = false;
  let inDouble = false;
  let escaped = false;
  const appendPlain = (c: string) => {
    if (!inSingle) withDoubleQuotes += c;
    if (!inSingle && !inDouble) {
      fullyUnquoted += c;
      keep += c;
    }
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (escaped) {
      escaped = false;
      appendPlain(c);
    } else if (c === "\\" && !inSingle) {
      escaped = true;
      appendPlain(c);
    } else if (c === "'" && !inDouble) {
      inSingle = !inSingle;
      keep += c;
    } else if (c === '"' && !inSingle) {
      inDouble = !inDouble;
      keep += c;
      if (jq) {
        withDoubleQuotes += c;
        if (!inDouble) {
          fullyUnquoted += c;
          keep += c;
        }
      }
    } else {
      appendPlain(c);
    }
  }
  return { withDoubleQuotes, fullyUnquoted, unquotedKeepQuoteChars: keep };
}

/**
 * Splits a command into shell words with an empty environment (every variable
 * expands to nothing). Never throws: a tokenizer failure comes back in the result.
 */
export function parseShellWords(command: string): ShellWordsResult {
  try {
    return { success: true, tokens: parse(command, {}) };
  } catch (err) {
    const error = err instanceof Error && err.message ? err.message : "Unknown parse error";
    console.error("[bash] shell-quote 解析失败:", error);
    return { success: false, error };
  }
}

// --- heredoc extraction ---------------------------------------------------------

const HEREDOC_OPERATOR = /(?<!<)<<(?!<)(-)?[ \t]*(?:(['"])(\\?\w+)\2|\\?(\w+))/g;
const AFTER_OPERATOR = /[ \t\n|&;()<>]/;
const TERMINATOR_RUN_ON = /^[)}`|&;(<>]/;

interface Region {
  start: number;
  end: number;
}

interface Heredoc {
  operatorStart: number;
  operatorEnd: number;
  contentStart: number;
  contentEnd: number;
}

function countOf(text: string, part: string): number {
  return text.split(part).length - 1;
}

function randomSalt(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * Walks the command once from the start, tracking quotes, comments and the run of
 * backslashes just read, so each operator can be asked whether it stands in plain text.
 */
class QuoteScanner {
  pos = 0;
  inSingle = false;
  inDouble = false;
  inComment = false;
  backslashes = 0;
  private doubleEscape = false;

  constructor(private readonly text: string) {}

  advanceTo(target: number): void {
    while (this.pos < target) {
      const c = this.text[this.pos++]!;
      if (this.inComment) {
        if (c === "\n") this.inComment = false;
        continue;
      }
      if (this.inSingle) {
        if (c === "'") this.inSingle = false;
        continue;
      }
      if (this.inDouble) {
        if (this.doubleEscape) this.doubleEscape = false;
        else if (c === "\\") this.doubleEscape = true;
        else if (c === '"') this.inDouble = false;
        continue;
      }
      if (c === "\\") {
        this.backslashes++;
        continue;
      }
      const escaped = this.backslashes % 2 === 1;
      this.backslashes = 0;
      if (escaped) continue;
      if (c === "'") this.inSingle = true;
      else if (c === '"') this.inDouble = true;
      else if (c === "#") this.inComment = true;
    }
  }
}

/** The line end closing the operator's line, quotes on that line respected; -1 without one. */
function operatorLineEnd(text: string, from: number): number {
  let inSingle = false;
  let inDouble = false;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (inSingle) {
      if (c === "'") inSingle = false;
      continue;
    }
    if (inDouble) {
      if (c === "\\") i++;
      else if (c === '"') inDouble = false;
      continue;
    }
    if (c === "'" || c === '"') {
      let run = 0;
      for (let j = i - 1; j >= from && text[j] === "\\"; j--) run++;
      if (run % 2 === 0) {
        if (c === "'") inSingle = true;
        else inDouble = true;
      }
      continue;
    }
    if (c === "\n") return i;
  }
  return -1;
}

function endsWithOddBackslashes(text: string): boolean {
  let run = 0;
  for (let i = text.length - 1; i >= 0 && text[i] === "\\"; i--) run++;
  return run % 2 === 1;
}

/** End of the terminator line (before its own line end), or -1 when there is none. */
function terminatorEnd(text: string, lineEnd: number, word: string, dashed: boolean): number {
  let p = lineEnd + 1;
  for (;;) {
    let e = text.indexOf("\n", p);
    if (e < 0) e = text.length;
    const line = text.slice(p, e);
    const compared = dashed ? line.replace(/^\t+/, "") : line;
    if (compared === word) return e;
    if (compared.startsWith(word) && TERMINATOR_RUN_ON.test(compared.slice(word.length))) return -1;
    if (e >= text.length) return -1;
    p = e + 1;
  }
}

const inside = (point: number, r: Region) => point > r.start && point < r.end;

/**
 * Replaces the bodies of heredocs whose delimiter is quoted or escaped (their text is
 * never expanded by the shell) with salted placeholders. Every doubtful case returns
 * the command unchanged, so the checks see the bodies.
 */
export function extractHeredocs(command: string, salt: () => string = randomSalt): HeredocResult {
  const unchanged = { processedCommand: command };
  const first = command.indexOf("<<");
  if (first < 0) return unchanged;
  if (/\$['"]/.test(command)) return unchanged;
  const before = command.slice(0, first);
  if (before.includes("`")) return unchanged;
  if (countOf(before, "((") > countOf(before, "))")) return unchanged;

  const scanner = new QuoteScanner(command);
  const skipped: Region[] = [];
  let found: Heredoc[] = [];
  for (const m of command.matchAll(HEREDOC_OPERATOR)) {
    const start = m.index;
    scanner.advanceTo(start);
    if (scanner.inSingle || scanner.inDouble || scanner.inComment || scanner.backslashes % 2 === 1) continue;
    if (skipped.some((r) => inside(start, r))) continue;
    const operatorEnd = start + m[0].length;
    const dashed = m[1] === "-";
    const quoted = m[2] !== undefined || m[0].includes("\\");
    const word = (m[2] !== undefined ? m[3] : m[4])!;
    if (operatorEnd < command.length && !AFTER_OPERATOR.test(command[operatorEnd]!)) continue;
    const lineEnd = operatorLineEnd(command, operatorEnd);
    if (lineEnd < 0) continue;
    if (endsWithOddBackslashes(command.slice(operatorEnd, lineEnd))) continue;
    const end = terminatorEnd(command, lineEnd, word, dashed);
    if (!quoted) {
      skipped.push({ start: lineEnd, end: end >= 0 ? end : command.length });
      continue;
    }
    if (end < 0) continue;
    if (skipped.some((r) => lineEnd < r.end && r.start < end)) continue;
    found.push({ operatorStart: start, operatorEnd, contentStart: lineEnd, contentEnd: end });
  }
  if (found.length === 0) return unchanged;
  found = found.filter(
    (h) => !found.some((o) => o !== h && inside(h.operatorStart, { start: o.contentStart, end: o.contentEnd })),
  );
  if (found.length === 0) return unchanged;
  if (new Set(found.map((h) => h.contentStart)).size !== found.length) return unchanged;

  const s = salt();
  const ordered = [...found].sort((a, b) => b.contentEnd - a.contentEnd);
  let text = command;
  ordered.forEach((h, i) => {
    const placeholder = `__HEREDOC_${ordered.length - 1 - i}_${s}__`;
    text =
      text.slice(0, h.operatorStart) +
      placeholder +
      text.slice(h.operatorEnd, h.contentStart) +
      text.slice(h.contentEnd);
  });
  return { processedCommand: text };
}
