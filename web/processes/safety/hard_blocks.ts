// Commands that are refused whatever the permission mode: they wipe the system or the
// user's files (recursive removal of the root, home or documents folder, formatting a
// partition, dd onto a disk), exhaust the machine (fork bombs), change how bash splits
// words (IFS assignments), or run a substitution that bash evaluates later even where it
// stands in single quotes (arithmetic, array subscripts, prompt and start-up variables).
// They read the shell reader's parts, so launchers (`sudo`, `setsid`, `taskset -c 0` …),
// the commands of `bash -c` and `eval` strings and the literal script a shell reads on its
// input are seen through. A path is judged as bash will expand it: `~` and `~user`,
// `$HOME`, `$PWD` and variables assigned earlier, `..`, `.` and repeated `/`, a preceding
// `cd`, and globs, which count when they would expand to a protected folder. `find … -delete`
// and `xargs rm` fed a literal count like `rm -r`.
import {
  assignmentOf,
  baseName,
  DECLARING,
  EXPANDED_LATER,
  HOME_MARK,
  readShell,
  SUBSTITUTION_TEXT,
  type ShellPart,
  type ShellRead,
  type ShellToken,
  type Word,
} from "../../engine/shell";

/** The absolute folders a command is judged against: the home and documents folders (protected) and the one it starts in. */
export interface ProtectedPlaces {
  home?: string;
  documents?: string;
  /** The working folder the command starts in, where `$PWD` and relative paths lead. */
  cwd?: string;
}

export interface HardBlock {
  kind: "deny" | "substitution";
  message: string;
}

const ALWAYS = "任何权限模式下都不会执行";

export const RM_MESSAGE = (target: string) =>
  `拒绝执行：递归删除 ${target}（根目录、家目录或文档文件夹）会毁掉系统或用户的全部文件，${ALWAYS}。`;
export const MKFS_MESSAGE = (word: string) => `拒绝执行：${word} 会格式化磁盘分区并抹掉其中的数据，${ALWAYS}。`;
export const DD_MESSAGE = (target: string) => `拒绝执行：dd 写入设备 ${target} 会覆盖整块磁盘，${ALWAYS}。`;
export const FORK_BOMB_MESSAGE = `拒绝执行：命令定义了一个不断复制自身的函数（fork 炸弹），会耗尽系统资源，${ALWAYS}。`;
export const IFS_MESSAGE = `拒绝执行：命令给 IFS 赋值，改变分词方式后命令的实际含义与所见不同，${ALWAYS}。`;
export const ARITHMETIC_MESSAGE = (word: string) =>
  `Command contains command substitution in an arithmetic context (${word}) which bash evaluates even inside quotes`;

export const LATER_EXPANSION_MESSAGE = (name: string) =>
  `Command assigns ${name}, whose value bash expands again later, and contains command substitution, which would run even inside quotes`;

/** Devices `dd` may write to: they hold no file system. */
const HARMLESS_DEVICES = /^\/dev\/(?:null|zero|full|u?random|stdout|stderr|tty\d*|fd\/\d+|pts\/\d+)$/;

type Segments = string[];

/**
 * A path as bash will see it, segment by segment: each segment is a pattern in which an
 * unescaped `*`, `?` or `[…]` is a glob (bash expands it against the file system) and a
 * backslash makes the next character literal.
 */
type PathPattern = string;

/** Variables whose value is known while the parts are walked in order: `HOME`, `PWD`, and those assigned earlier. */
type Variables = Map<string, PathPattern | null>;

const GLOB_CHARS = /[*?[\]\\]/g;
const escapeGlob = (text: string) => text.replace(GLOB_CHARS, "\\$&");
/** A pattern's unescaped glob characters made literal (for an expansion inside double quotes). */
const quotePattern = (pattern: PathPattern) => pattern.replace(/\\.|[*?[\]]/g, (m) => (m.length === 2 ? m : "\\" + m));

const VARIABLE = /\$(?:\{([A-Za-z_]\w*)\}|([A-Za-z_]\w*))/g;

/** Expands the variables of a piece of a word; null when one of them is unknown or the piece holds any other expansion. */
function expandVariables(text: string, vars: Variables, quoted: boolean): PathPattern | null {
  let unknown = false;
  const out = text.replace(VARIABLE, (_all, braced: string | undefined, plain: string | undefined) => {
    const value = vars.get((braced ?? plain)!);
    if (value === undefined || value === null) unknown = true;
    return quoted ? quotePattern(value ?? "") : (value ?? "");
  });
  // What is left of a `$` or a backtick is an expansion the walk does not know.
  if (unknown || /\$|`/.test(out.replace(/\\./g, ""))) return null;
  return out;
}

/** A leading `~` or `~user` of an unquoted piece, for the home folder; null for another user's. */
function expandTilde(text: string, home: string): string | null {
  const m = /^~([^/]*)/.exec(text);
  if (!m) return text;
  if (m[1] !== "" && m[1] !== home.split("/").filter(Boolean).at(-1)) return m[1] === "root" ? "/root" + text.slice(m[0].length) : null;
  return escapeGlob(home) + text.slice(m[0].length);
}

/**
 * The path pattern of a word as bash expands it: the home folder for `~` and `~user`,
 * known variables, globs where they stand unquoted; `from` skips an assignment's `NAME=`.
 * Null when an expansion is not known.
 */
function expandWord(word: Word, vars: Variables, home: string, from = 0): PathPattern | null {
  let out = "";
  let skip = from;
  for (const [i, segment] of word.segments.entries()) {
    let text = segment.text;
    if (skip > 0) {
      const cut = Math.min(skip, text.length);
      text = text.slice(cut);
      skip -= cut;
      if (text === "") continue;
    }
    if (segment.quoting === "single" || segment.quoting === "escape") {
      out += escapeGlob(text);
      continue;
    }
    if (segment.quoting === "ansi") return null;
    const quoted = segment.quoting === "double";
    if (!quoted && out === "" && (i === 0 || from > 0)) {
      const tilde = expandTilde(text, home);
      if (tilde === null) return null;
      if (tilde !== text) {
        out += tilde;
        continue;
      }
    }
    const expanded = expandVariables(quoted ? escapeGlob(text) : text, vars, quoted);
    if (expanded === null) return null;
    out += expanded;
  }
  return out;
}

/** Where a path pattern leads, as segments from the root; null when it depends on an unknown folder. */
function folded(pattern: PathPattern, cwd: Segments | null): Segments | null {
  let out: Segments;
  let rest = pattern;
  if (rest.startsWith(HOME_MARK)) {
    // The home folder when its path is not known.
    out = [HOME_MARK];
    rest = rest.slice(HOME_MARK.length);
  } else if (rest.startsWith("/")) out = [];
  else if (cwd) out = [...cwd];
  else return null;
  for (const name of rest.split("/")) {
    if (name === "" || name === ".") continue;
    if (name !== "..") out.push(name);
    else if (out.length > 0 && out[0] === HOME_MARK && out.length === 1) return null;
    else out.pop();
  }
  return out;
}

const segmentsOf = (absolute: string): Segments => absolute.split("/").filter((n) => n !== "" && n !== ".");

/** A segment pattern as a regular expression of the names bash would expand it to. */
function globExpression(pattern: string): RegExp {
  let source = "";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i]!;
    if (c === "\\") source += (pattern[++i] ?? "").replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
    else if (c === "*") source += "[^/]*";
    else if (c === "?") source += "[^/]";
    else if (c === "[" && pattern.indexOf("]", i + 2) > 0) {
      const close = pattern.indexOf("]", i + 2);
      const body = pattern.slice(i + 1, close).replace(/^[!^]/, "^").replace(/\\/g, "\\\\");
      source += `[${body}]`;
      i = close;
    } else source += c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  }
  try {
    return new RegExp(`^${source}$`);
  } catch {
    return /^$/;
  }
}

/** Whether a segment pattern names the folder name (a glob that matches it counts: bash would expand it to it). */
const matchesName = (pattern: string, name: string) =>
  /(?<!\\)[*?[]/.test(pattern) ? !name.startsWith(".") && globExpression(pattern).test(name) : pattern.replace(/\\(.)/g, "$1") === name;

const matchesFolder = (target: Segments, folder: Segments) => target.length === folder.length && target.every((p, i) => matchesName(p, folder[i]!));

/** Every folder from the root down to this one. */
const withAncestors = (folder: Segments): Segments[] => folder.map((_, i) => folder.slice(0, i + 1)).concat([[]]);

/** The root, the home and documents folders and every folder that holds them, as segments from the root. */
function protectedFolders(places: ProtectedPlaces): { home: string; folders: Segments[] } {
  const home = places.home ?? HOME_MARK;
  const homeSegments = places.home ? segmentsOf(places.home) : [HOME_MARK];
  const folders = [...withAncestors(homeSegments), [...homeSegments, "Documents"]];
  if (places.documents) folders.push(...withAncestors(segmentsOf(places.documents)));
  return { home, folders };
}

/** The folder itself (a glob that expands to it included), or everything in it (`/*`). */
function isProtected(target: Segments, folders: readonly Segments[]): boolean {
  const inner = target.at(-1) === "*" ? target.slice(0, -1) : target;
  return folders.some((f) => matchesFolder(target, f) || matchesFolder(inner, f));
}

interface Folders {
  home: string;
  folders: Segments[];
  cwd: Segments | null;
  vars: Variables;
}

/** Whether a word names a protected folder once bash has expanded it. */
function namesProtected(word: Word, where: Folders): boolean {
  const pattern = expandWord(word, where.vars, where.home);
  const target = pattern === null ? null : folded(pattern, where.cwd);
  return target !== null && isProtected(target, where.folders);
}

function checkRemoval(args: readonly Word[], where: Folders): string | null {
  let recursive = false;
  let optionsEnd = false;
  const targets: Word[] = [];
  for (const arg of args) {
    const v = arg.value;
    if (!optionsEnd && v === "--") optionsEnd = true;
    else if (!optionsEnd && v.startsWith("--")) recursive ||= "--recursive".startsWith(v.split("=", 1)[0]!) && v.length > 4;
    else if (!optionsEnd && v.startsWith("-") && v.length > 1) recursive ||= /[rR]/.test(v);
    else targets.push(arg);
  }
  if (!recursive) return null;
  const hit = targets.find((t) => namesProtected(t, where));
  return hit ? RM_MESSAGE(hit.raw) : null;
}

/** The commands `find` runs on what it finds that delete it. */
const DELETING: ReadonlySet<string> = new Set(["rm", "unlink", "shred", "rmdir"]);

/** `find <protected> -delete`, or `-exec rm …` on what it finds there: everything in the folder goes. */
function checkFindRemoval(args: readonly Word[], where: Folders): string | null {
  const starts: Word[] = [];
  for (const arg of args) {
    if (/^[-(!]/.test(arg.value)) break;
    starts.push(arg);
  }
  const deletes = args.some(
    (a, i) => a.value === "-delete" || (/^-(?:exec|execdir|ok|okdir)$/.test(a.value) && DELETING.has(baseName(args[i + 1]?.value ?? ""))),
  );
  if (!deletes) return null;
  const hit = (starts.length === 0 ? [] : starts).find((t) => namesProtected(t, where));
  return hit ? RM_MESSAGE(hit.raw) : null;
}

function checkDd(args: readonly Word[]): string | null {
  for (const arg of args) {
    if (!arg.value.startsWith("of=")) continue;
    const target = arg.value.slice(3);
    if (target.startsWith("/dev/") && !HARMLESS_DEVICES.test(target)) return DD_MESSAGE(target);
  }
  return null;
}

/** A function whose body calls itself in a pipe or in the background: `:(){ :|:& };:` and its relatives. */
function hasForkBomb(tokens: readonly ShellToken[]): boolean {
  const defines = tokens.some(
    (t, i) => (t.kind === "word" && t.word.raw === "function") || (t.kind === "op" && t.op === "(" && tokens[i + 1]?.kind === "op" && (tokens[i + 1] as { op: string }).op === ")"),
  );
  if (!defines) return false;
  const wordAt = (i: number) => {
    const t = tokens[i];
    return t?.kind === "word" ? t.word.raw : undefined;
  };
  const opAt = (i: number) => {
    const t = tokens[i];
    return t?.kind === "op" ? t.op : undefined;
  };
  // One pass: the partner of every opening brace or parenthesis, the running count of pipes
  // and background operators, and where each word occurs.
  const partner = new Map<number, number>();
  const stack: number[] = [];
  const forksBefore: number[] = [0];
  const where = new Map<string, number[]>();
  for (let i = 0; i < tokens.length; i++) {
    const w = wordAt(i);
    const op = opAt(i);
    if (w === "{" || op === "(") stack.push(i);
    else if ((w === "}" || op === ")") && stack.length > 0) partner.set(stack.pop()!, i);
    if (w !== undefined) {
      const list = where.get(w);
      if (list) list.push(i);
      else where.set(w, [i]);
    }
    forksBefore.push(forksBefore[i]! + (op === "|" || op === "&" ? 1 : 0));
  }
  /** A call of `name` without arguments straight into a pipe or the background, between the two tokens. */
  const forksItself = (name: string, from: number, to: number) => {
    const list = where.get(name) ?? [];
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid]! <= from) lo = mid + 1;
      else hi = mid;
    }
    for (let k = lo; k < list.length && list[k]! < to; k++) {
      const next = opAt(list[k]! + 1);
      if (next === "|" || next === "&") return true;
    }
    return false;
  };
  for (let i = 0; i < tokens.length; i++) {
    let name: string | undefined;
    let bodyStart = -1;
    if (wordAt(i) === "function" && wordAt(i + 1) !== undefined) {
      name = wordAt(i + 1);
      bodyStart = opAt(i + 2) === "(" && opAt(i + 3) === ")" ? i + 4 : i + 2;
    } else if (wordAt(i) !== undefined && opAt(i + 1) === "(" && opAt(i + 2) === ")") {
      name = wordAt(i);
      bodyStart = i + 3;
    }
    if (name === undefined) continue;
    while (opAt(bodyStart) === "\n") bodyStart++;
    const close = partner.get(bodyStart) ?? tokens.length;
    if (wordAt(bodyStart) !== "{" && opAt(bodyStart) !== "(") continue;
    if (forksBefore[close]! - forksBefore[bodyStart]! > 0 && forksItself(name, bodyStart, close)) return true;
  }
  return false;
}

/** The folder a `cd` part moves to, from the one before; null when unknown. */
function changedFolder(args: readonly Word[], where: Folders): Segments | null {
  const to = args.find((w) => !w.value.startsWith("-") || w.value === "-");
  if (to === undefined) return folded(escapeGlob(where.home), null);
  if (to.value === "-") return null;
  const pattern = expandWord(to, where.vars, where.home);
  return pattern === null || /(?<!\\)[*?[]/.test(pattern) ? null : folded(pattern, where.cwd);
}

/** Records the variables a part assigns (bare, or through `export`, `declare` …) with their values as bash expands them. */
function assignVariables(part: ShellPart, where: Folders): void {
  const cmd = part.command;
  const words = cmd === null ? part.words : cmd && DECLARING.has(cmd.name) ? cmd.args : [];
  for (const word of words) {
    const a = assignmentOf(word);
    if (!a) continue;
    where.vars.set(a.name, a.subscript === undefined ? expandWord(word, where.vars, where.home, word.raw.indexOf("=") + 1) : null);
  }
}

/** The words `xargs` hands to the command it runs: its own arguments, then those of the literal it reads. */
function withInputWords(part: ShellPart, args: readonly Word[]): Word[] {
  const cmd = part.command;
  if (!cmd || !part.input || !cmd.launchers.includes("xargs")) return [...args];
  const fed = readShell(part.input.text).tokens.flatMap((t) => (t.kind === "word" ? [t.word] : []));
  return [...args, ...fed];
}

/** The first refusal of removing a protected folder or writing a disk, in the order the parts run. */
function findDestruction(read: ShellRead, places: ProtectedPlaces): string | null {
  const { home, folders } = protectedFolders(places);
  const cwd = places.cwd ? segmentsOf(places.cwd) : null;
  const vars: Variables = new Map([["HOME", escapeGlob(home)]]);
  const where: Folders = { home, folders, cwd, vars };
  for (const part of read.parts) {
    where.vars.set("PWD", where.cwd ? escapeGlob("/" + where.cwd.join("/")) : null);
    assignVariables(part, where);
    const cmd = part.command;
    if (!cmd) continue;
    const name = cmd.name;
    if (name === "cd" || name === "pushd") where.cwd = changedFolder(cmd.args, where);
    else if (name === "rm") {
      const message = checkRemoval(withInputWords(part, cmd.args), where);
      if (message) return message;
    } else if (name === "find") {
      const message = checkFindRemoval(cmd.args, where);
      if (message) return message;
    } else if (name.startsWith("mkfs")) return MKFS_MESSAGE(name);
    else if (name === "dd") {
      const message = checkDd(cmd.args);
      if (message) return message;
    }
  }
  return null;
}

/** The first hard block of a read command (its quoted heredoc bodies already cut out of `text`), or null. */
export function findHardBlock(read: ShellRead, text: string, places: ProtectedPlaces = {}): HardBlock | null {
  if (hasForkBomb(read.tokens)) return { kind: "deny", message: FORK_BOMB_MESSAGE };
  if (read.assigned.includes("IFS")) return { kind: "deny", message: IFS_MESSAGE };
  const destruction = findDestruction(read, places);
  if (destruction) return { kind: "deny", message: destruction };
  // The value bash evaluates later may have been set anywhere in the command, so any
  // substitution text in it counts, quoted or not.
  const context = read.contexts[0];
  if (context !== undefined && SUBSTITUTION_TEXT.test(text)) {
    const message = EXPANDED_LATER.has(context) ? LATER_EXPANSION_MESSAGE(context) : ARITHMETIC_MESSAGE(context);
    return { kind: "substitution", message };
  }
  return null;
}
