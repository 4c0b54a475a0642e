// Text functions applied to a shell command before it is judged: three quote views,
// harmless redirections removed and two escape tests. (Heredoc bodies are found by the
// shell reader.) Synchronous, text only.
//
// Positions count UTF-16 code units; a line end is "\n"; "escaped" means preceded
// by an odd number of consecutive backslashes.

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
