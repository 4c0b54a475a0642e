// A shell word as the reader sees it, and the tests every judgement of a command
// shares: whether a word assigns a variable, and the base name of a command path.

/** Stands for the home folder inside a word's `path` (an unquoted `~`, `$HOME`, `${HOME}`). */
export const HOME_MARK = "\u0000HOME";

/** How a piece of a word was written. */
export type Quoting = "none" | "single" | "double" | "ansi" | "escape";

export interface WordSegment {
  text: string;
  quoting: Quoting;
}

export interface Word {
  /** The word as written. */
  raw: string;
  /** Quotes and escapes removed; expansions left as written. */
  value: string;
  /** Like `value`, with the home folder's spellings replaced by `HOME_MARK`. */
  path: string;
  /** The pieces of the value with how each was quoted. */
  segments: WordSegment[];
  /** Holds an expansion, a substitution or a glob: its value is not what runs. */
  dynamic: boolean;
  /** Had a quote or an escape anywhere (then it is never a reserved word). */
  quoted: boolean;
}

const ASSIGNMENT = /^([A-Za-z_][A-Za-z0-9_]*)(\[[^\]]*\])?\+?=/;

export interface Assignment {
  name: string;
  /** The subscript as written, brackets included, for `NAME[…]=`. */
  subscript?: string;
  /** The assigned value, quotes removed. */
  value: string;
}

/**
 * Whether the word assigns a variable: an unquoted `NAME=`, `NAME+=` or `NAME[…]=` at
 * its start, whatever follows (`A="1"` and `A=''` assign too).
 */
export function assignmentOf(word: Pick<Word, "raw" | "value">): Assignment | null {
  const m = ASSIGNMENT.exec(word.raw);
  if (!m) return null;
  const eq = word.value.indexOf("=");
  const out: Assignment = { name: m[1]!, value: eq < 0 ? "" : word.value.slice(eq + 1) };
  if (m[2] !== undefined) out.subscript = m[2];
  return out;
}

/** The base name of a path: "/bin/rm" → "rm", "~/bin/x" → "x". */
export function baseName(word: string): string {
  const at = word.lastIndexOf("/");
  return at >= 0 && at < word.length - 1 ? word.slice(at + 1) : word;
}

/** A word made from a text the reader did not see as written (an argument carried to a runner). */
export function plainWord(value: string): Word {
  return { raw: value, value, path: value, segments: [{ text: value, quoting: "none" }], dynamic: false, quoted: false };
}
