// The simple commands of a shell command text, as bash would split them: words with their
// quotes removed, separated at `;`, `&`, `|`, line ends and parentheses (so the commands
// inside `$( )` and subshells are parts of their own). Redirection operators and their
// targets are left out of the words. One pass over the text; nothing is run or expanded
// except that the home folder (`~` unquoted at a word's start, `$HOME`, `${HOME}` outside
// single quotes) is marked, so the checks can tell it from a folder of that name.

/** Stands for the home folder inside a word's value. */
export const HOME_MARK = "\u0000HOME";

export interface ShellWord {
  /** The word as bash would pass it on: quotes and escapes removed, the home folder marked. */
  value: string;
  /** The word as written. */
  raw: string;
}

/** An operator; a redirection is the op "redirect" with its operator text (">", ">>", "2>&", "&>", "<" …). */
export type PartToken = { kind: "word"; word: ShellWord } | { kind: "op"; op: string; redirect?: string };

export interface SimpleCommand {
  words: ShellWord[];
}

const SEPARATOR_CHARS = ";&|\n()";
const isBlank = (c: string) => c === " " || c === "\t" || c === "\r";
const NAME_START = /[A-Za-z_]/;
const NAME_CHAR = /[A-Za-z0-9_]/;
const PLAIN_RUN = /[^\s'"\\<>&|;()`~$#]+/y;

/** The words and operators of the text. Redirections come out as an op "redirect" followed by their target word. */
export function tokenizeParts(text: string): PartToken[] {
  const tokens: PartToken[] = [];
  let value = "";
  let raw = "";
  let inWord = false;
  let inSingle = false;
  let inDouble = false;
  const endWord = () => {
    if (inWord) tokens.push({ kind: "word", word: { value, raw } });
    value = "";
    raw = "";
    inWord = false;
  };
  /** `$HOME` or `${HOME}` at i: the length of that spelling, else 0. */
  const homeAt = (i: number): number => {
    if (text.startsWith("${HOME}", i)) return 7;
    if (text.startsWith("$HOME", i) && !NAME_CHAR.test(text[i + 5] ?? "")) return 5;
    return 0;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (inSingle) {
      raw += c;
      if (c === "'") inSingle = false;
      else value += c;
      continue;
    }
    if (inDouble) {
      raw += c;
      if (c === '"') {
        inDouble = false;
      } else if (c === "\\" && i + 1 < text.length && '"$`\\\n'.includes(text[i + 1]!)) {
        raw += text[++i];
        if (text[i] !== "\n") value += text[i];
      } else if (c === "$" && homeAt(i) > 0) {
        const n = homeAt(i);
        raw += text.slice(i + 1, i + n);
        value += HOME_MARK;
        i += n - 1;
      } else {
        value += c;
      }
      continue;
    }
    if (c === "\\") {
      if (text[i + 1] === "\n") {
        i++;
        continue;
      }
      inWord = true;
      raw += c;
      if (i + 1 < text.length) {
        raw += text[++i];
        value += text[i];
      }
      continue;
    }
    if (c === "'" || c === '"') {
      inWord = true;
      raw += c;
      if (c === "'") inSingle = true;
      else inDouble = true;
      continue;
    }
    if (isBlank(c)) {
      endWord();
      continue;
    }
    if (c === "#" && !inWord) {
      const lineEnd = text.indexOf("\n", i);
      if (lineEnd < 0) break;
      i = lineEnd - 1;
      continue;
    }
    if (c === "<" || c === ">") {
      // A word of digits glued to the operator is the descriptor it redirects, not an argument.
      let descriptor = "";
      if (inWord && /^\d+$/.test(raw)) {
        descriptor = raw;
        value = "";
        raw = "";
        inWord = false;
      }
      endWord();
      let j = i + 1;
      while (j < text.length && "<>&|".includes(text[j]!)) j++;
      // `<(` and `>(` open a command of their own.
      if (text[j] === "(") {
        tokens.push({ kind: "op", op: "(" });
        i = j;
        continue;
      }
      tokens.push({ kind: "op", op: "redirect", redirect: descriptor + text.slice(i, j) });
      i = j - 1;
      continue;
    }
    if (c === "&" && text[i + 1] === ">") {
      endWord();
      let j = i + 2;
      while (j < text.length && text[j] === ">") j++;
      tokens.push({ kind: "op", op: "redirect", redirect: text.slice(i, j) });
      i = j - 1;
      continue;
    }
    if (SEPARATOR_CHARS.includes(c)) {
      endWord();
      const pair = text[i + 1] === c && (c === "&" || c === "|" || c === ";") ? c + c : c;
      tokens.push({ kind: "op", op: pair });
      i += pair.length - 1;
      continue;
    }
    if (c === "`") {
      endWord();
      tokens.push({ kind: "op", op: "`" });
      continue;
    }
    if (c === "~" && !inWord) {
      inWord = true;
      raw += c;
      const next = text[i + 1];
      value += next === undefined || next === "/" || isBlank(next) || SEPARATOR_CHARS.includes(next) ? HOME_MARK : c;
      continue;
    }
    if (c === "$" && homeAt(i) > 0) {
      const n = homeAt(i);
      inWord = true;
      raw += text.slice(i, i + n);
      value += HOME_MARK;
      i += n - 1;
      continue;
    }
    // A run of characters that mean nothing to the shell, taken at once.
    PLAIN_RUN.lastIndex = i;
    const run = PLAIN_RUN.exec(text);
    const piece = run ? run[0] : c;
    inWord = true;
    raw += piece;
    value += piece;
    i += piece.length - 1;
  }
  endWord();
  return tokens;
}

/** The simple commands of the text (or of its tokens), in order; redirection targets left out. */
export function simpleCommands(text: string | readonly PartToken[]): SimpleCommand[] {
  const out: SimpleCommand[] = [];
  let words: ShellWord[] = [];
  let skipNext = false;
  for (const token of typeof text === "string" ? tokenizeParts(text) : text) {
    if (token.kind === "word") {
      if (skipNext) skipNext = false;
      else words.push(token.word);
      continue;
    }
    if (token.op === "redirect") {
      skipNext = true;
      continue;
    }
    skipNext = false;
    if (words.length > 0) out.push({ words });
    words = [];
  }
  if (words.length > 0) out.push({ words });
  return out;
}

/** Whether the word assigns a variable (`NAME=…`, `NAME+=…`, `NAME[i]=…`); the name when it does. */
export function assignedName(word: ShellWord): string | null {
  const raw = word.raw;
  if (!NAME_START.test(raw[0] ?? "")) return null;
  let i = 1;
  while (i < raw.length && NAME_CHAR.test(raw[i]!)) i++;
  const name = raw.slice(0, i);
  if (raw[i] === "[") {
    const close = raw.indexOf("]", i);
    if (close < 0) return null;
    i = close + 1;
  }
  if (raw[i] === "+") i++;
  return raw[i] === "=" ? name : null;
}

const RESERVED: ReadonlySet<string> = new Set(["{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"]);

/** Words that run the command after them; the value is whether words starting with "-" that follow belong to them. */
const WRAPPERS: ReadonlyMap<string, boolean> = new Map([
  ["command", true],
  ["builtin", false],
  ["exec", true],
  ["noglob", false],
  ["nocorrect", false],
  ["nohup", false],
  ["time", true],
  ["sudo", true],
  ["doas", true],
  ["env", true],
  ["nice", true],
  ["timeout", true],
  ["xargs", true],
  ["stdbuf", true],
  ["ionice", true],
]);

/** Option words of these take the next word as their value. */
const VALUE_OPTIONS: ReadonlyMap<string, ReadonlySet<string>> = new Map([
  ["sudo", new Set(["-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"])],
  ["nice", new Set(["-n"])],
  ["timeout", new Set(["-s", "-k", "--signal", "--kill-after"])],
  ["xargs", new Set(["-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a"])],
  ["env", new Set(["-u", "-C", "-S"])],
  ["ionice", new Set(["-c", "-n", "-p"])],
  ["exec", new Set(["-a"])],
]);

/** The base name of a path (`/bin/rm` → `rm`). */
export const baseName = (word: string) => word.slice(word.lastIndexOf("/") + 1);

/**
 * The command word of a simple command and the words after it: leading assignments,
 * reserved words and the wrappers that run their argument (`command`, `env`, `sudo`,
 * `nice`, `timeout` …) with their options are passed over.
 */
export function commandOf(cmd: SimpleCommand): { name: string; args: ShellWord[]; assignments: ShellWord[] } | null {
  const words = cmd.words;
  const assignments: ShellWord[] = [];
  let i = 0;
  for (;;) {
    while (i < words.length && (RESERVED.has(words[i]!.raw) || assignedName(words[i]!) !== null)) {
      if (assignedName(words[i]!) !== null) assignments.push(words[i]!);
      i++;
    }
    if (i >= words.length) return null;
    const name = baseName(words[i]!.value);
    const optionsFollow = WRAPPERS.get(name);
    if (optionsFollow === undefined) return { name, args: words.slice(i + 1), assignments };
    i++;
    const valued = VALUE_OPTIONS.get(name);
    while (optionsFollow && i < words.length && words[i]!.value.startsWith("-") && words[i]!.value !== "-") {
      i += valued?.has(words[i]!.value) ? 2 : 1;
    }
    // `timeout 5 cmd`: the duration.
    if (name === "timeout" && i < words.length && /^\d/.test(words[i]!.value)) i++;
    if (name === "nice" && i < words.length && /^-?\d+$/.test(words[i]!.value)) i++;
  }
}

/**
 * Whether a redirection of the command writes to a file: a ">" operator whose target is
 * neither a descriptor (`2>&1`) nor /dev/null.
 */
export function writesToFile(tokens: readonly PartToken[]): boolean {
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i]!;
    if (t.kind !== "op" || t.redirect === undefined || !t.redirect.includes(">")) continue;
    const next = tokens[i + 1];
    const target = next?.kind === "word" ? next.word.value : "";
    if (t.redirect.endsWith(">&") && /^(\d+|-)$/.test(target)) continue;
    if (target === "/dev/null") continue;
    return true;
  }
  return false;
}
