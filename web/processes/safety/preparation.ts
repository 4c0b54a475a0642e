// Text functions applied to a shell command before it is judged: heredoc bodies with
// quoted delimiters cut out, three quote views, harmless redirections removed and two
// escape tests. Synchronous, text only.
//
// Positions count UTF-16 code units; a line end is "\n"; "escaped" means preceded
// by an odd number of consecutive backslashes.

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

const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

/**
 * Removes every match of `core`, together with what `before` claims of the text just in
 * front of it (a run of white space, an optional descriptor digit). Each match is found
 * once and the text in front of it is walked back at most to the end of the previous match,
 * so a pass is linear.
 */
function removeWithLead(text: string, core: RegExp, before: (text: string, at: number, floor: number) => number): string {
  let out = "";
  let kept = 0;
  for (const m of text.matchAll(core)) {
    const end = m.index + m[0].length;
    if (end < text.length && !isSpace(text[end])) continue;
    const start = before(text, m.index, kept);
    if (start < 0) continue;
    out += text.slice(kept, start);
    kept = end;
  }
  return kept === 0 ? text : out + text.slice(kept);
}

/** Back over white space from `at`, not below `floor`. */
function backOverSpace(text: string, at: number, floor: number): number {
  let i = at;
  while (i > floor && isSpace(text[i - 1])) i--;
  return i;
}

/** Removes "2>&1", "> /dev/null" (optionally from fd 0-2) and "< /dev/null". */
export function stripSafeRedirections(text: string): string {
  // "2>&1" needs white space in front, which goes with it.
  const a = removeWithLead(text, /2\s*>&\s*1/g, (t, at, floor) => {
    const start = backOverSpace(t, at, floor);
    return start < at ? start : -1;
  });
  // "> /dev/null": the white space in front and one descriptor digit before it go with it.
  const b = removeWithLead(a, />\s*\/dev\/null/g, (t, at, floor) => {
    const start = backOverSpace(t, at, floor);
    return start > floor && "012".includes(t[start - 1]!) ? start - 1 : start;
  });
  return removeWithLead(b, /<\s*\/dev\/null/g, (t, at, floor) => backOverSpace(t, at, floor));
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

/**
 * The line end closing an operator's line, quotes on that line respected; -1 without one.
 * Operators often share a line, so the last scan is kept: a later operator whose end the
 * scan passed outside quotes shares its answer.
 */
class LineEndFinder {
  private outside: Uint8Array;
  private from = -1;
  private reached = -1;
  private answer = -1;

  constructor(private readonly text: string) {
    this.outside = new Uint8Array(text.length + 1);
  }

  find(from: number): number {
    if (this.from >= 0 && from >= this.from && from <= this.reached && this.outside[from] === 1) return this.answer;
    const text = this.text;
    let inSingle = false;
    let inDouble = false;
    this.from = from;
    this.answer = -1;
    let i = from;
    for (; i < text.length; i++) {
      this.outside[i] = inSingle || inDouble ? 0 : 1;
      const c = text[i];
      if (inSingle) {
        if (c === "'") inSingle = false;
        continue;
      }
      if (inDouble) {
        if (c === "\\") {
          i++;
          if (i < text.length) this.outside[i] = 0;
        } else if (c === '"') inDouble = false;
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
      if (c === "\n") {
        this.answer = i;
        break;
      }
    }
    this.reached = Math.min(i, text.length - 1);
    return this.answer;
  }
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

/**
 * `terminatorEnd` for operators in the order of the text. A search from a later line that
 * the last search for the same word passed gives the same answer (it sees a tail of the
 * same lines), so no line is searched twice for one word.
 */
class TerminatorFinder {
  private readonly last = new Map<string, { from: number; stoppedAt: number; answer: number }>();

  constructor(private readonly text: string) {}

  find(lineEnd: number, word: string, dashed: boolean): number {
    const key = (dashed ? "-" : "") + word;
    const seen = this.last.get(key);
    if (seen && lineEnd >= seen.from && lineEnd < seen.stoppedAt) return seen.answer;
    const answer = terminatorEnd(this.text, lineEnd, word, dashed);
    // The search stopped at the start of the terminator (or run-on) line, or at the end.
    const stoppedAt = answer >= 0 ? this.text.lastIndexOf("\n", answer - 1) : this.stopOf(lineEnd, word, dashed);
    this.last.set(key, { from: lineEnd, stoppedAt, answer });
    return answer;
  }

  /** Where a search without a terminator stopped: at a run-on line's line end, or at the end. */
  private stopOf(lineEnd: number, word: string, dashed: boolean): number {
    let p = lineEnd + 1;
    for (;;) {
      const e = this.text.indexOf("\n", p);
      if (e < 0) return this.text.length;
      const line = this.text.slice(p, e);
      const compared = dashed ? line.replace(/^\t+/, "") : line;
      if (compared.startsWith(word) && TERMINATOR_RUN_ON.test(compared.slice(word.length))) return p - 1;
      p = e + 1;
    }
  }
}

/** Regions recorded in order of their starts, asked about points that only grow. */
class RegionSweep {
  private readonly regions: Region[] = [];
  private passed = 0;
  private reach = -1;
  private furthest = -1;

  private sorted = true;

  add(r: Region): void {
    const last = this.regions.at(-1);
    if (last && r.start < last.start) this.sorted = false;
    this.regions.push(r);
    this.furthest = Math.max(this.furthest, r.end);
  }

  /** Whether the point lies strictly inside one of the regions. */
  covers(point: number): boolean {
    if (!this.sorted) return this.regions.some((r) => inside(point, r));
    while (this.passed < this.regions.length && this.regions[this.passed]!.start < point) {
      this.reach = Math.max(this.reach, this.regions[this.passed]!.end);
      this.passed++;
    }
    return point < this.reach;
  }

  /** Whether a range starting at or after every region's start overlaps one of them. */
  overlapsFrom(start: number): boolean {
    return start < this.furthest;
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
  const lineEnds = new LineEndFinder(command);
  const terminators = new TerminatorFinder(command);
  const skipped = new RegionSweep();
  let found: Heredoc[] = [];
  for (const m of command.matchAll(HEREDOC_OPERATOR)) {
    const start = m.index;
    scanner.advanceTo(start);
    if (scanner.inSingle || scanner.inDouble || scanner.inComment || scanner.backslashes % 2 === 1) continue;
    if (skipped.covers(start)) continue;
    const operatorEnd = start + m[0].length;
    const dashed = m[1] === "-";
    const quoted = m[2] !== undefined || m[0].includes("\\");
    const word = (m[2] !== undefined ? m[3] : m[4])!;
    if (operatorEnd < command.length && !AFTER_OPERATOR.test(command[operatorEnd]!)) continue;
    const lineEnd = lineEnds.find(operatorEnd);
    if (lineEnd < 0) continue;
    if (endsWithOddBackslashes(command.slice(operatorEnd, lineEnd))) continue;
    const end = terminators.find(lineEnd, word, dashed);
    if (!quoted) {
      skipped.add({ start: lineEnd, end: end >= 0 ? end : command.length });
      continue;
    }
    if (end < 0) continue;
    if (skipped.overlapsFrom(lineEnd)) continue;
    found.push({ operatorStart: start, operatorEnd, contentStart: lineEnd, contentEnd: end });
  }
  if (found.length === 0) return unchanged;
  // Drop the heredocs whose operator stands inside the body of another; content starts grow
  // with the operators, so one sweep finds them.
  const bodies = new RegionSweep();
  const kept: Heredoc[] = [];
  for (const h of found) bodies.add({ start: h.contentStart, end: h.contentEnd });
  for (const h of found) if (!bodies.covers(h.operatorStart)) kept.push(h);
  found = kept;
  if (found.length === 0) return unchanged;
  if (new Set(found.map((h) => h.contentStart)).size !== found.length) return unchanged;

  // Rebuilt from the start: the text before each operator, its placeholder, the rest of its line.
  const ascending = [...found].sort((a, b) => a.contentEnd - b.contentEnd);
  if (ascending.some((h, i) => i > 0 && h.operatorStart < ascending[i - 1]!.contentEnd)) return unchanged;
  const s = salt();
  const pieces: string[] = [];
  let at = 0;
  ascending.forEach((h, index) => {
    pieces.push(command.slice(at, h.operatorStart), `__HEREDOC_${index}_${s}__`, command.slice(h.operatorEnd, h.contentStart));
    at = h.contentEnd;
  });
  pieces.push(command.slice(at));
  const text = pieces.join("");
  return { processedCommand: text };
}
