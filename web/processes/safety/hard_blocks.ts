// Commands that are refused whatever the permission mode: they wipe the system or the
// user's files (recursive removal of the root, home or documents folder, formatting a
// partition, dd onto a disk), exhaust the machine (fork bombs), change how bash splits
// words (IFS assignments), or run a substitution that bash evaluates inside an
// arithmetic context even where it stands in single quotes.
import {
  assignedName,
  commandOf,
  HOME_MARK,
  simpleCommands,
  tokenizeParts,
  type PartToken,
  type ShellWord,
  type SimpleCommand,
} from "./command_parts";

/** Absolute folders that count as the home and documents folder besides `~` and `$HOME`. */
export interface ProtectedPlaces {
  home?: string;
  documents?: string;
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

/** Devices `dd` may write to: they hold no file system. */
const HARMLESS_DEVICES = /^\/dev\/(?:null|zero|full|u?random|stdout|stderr|tty\d*|fd\/\d+|pts\/\d+)$/;

/** Builtins that evaluate their arguments (or the variables they name) as arithmetic, subscripts included. */
const ARITHMETIC_BUILTINS: ReadonlySet<string> = new Set([
  "let",
  "declare",
  "typeset",
  "local",
  "readonly",
  "export",
  "printf",
  "test",
  "[",
  "[[",
  "read",
  "readarray",
  "mapfile",
  "unset",
  "wait",
  "getopts",
]);

const DECLARING = new Set(["export", "declare", "typeset", "local", "readonly"]);

/** `/`, `//`, `/.`, `/*` and the like: the root folder or everything in it. */
function rootLike(value: string): boolean {
  const v = value.replace(/\/\.(?=\/|$)/g, "/").replace(/\/{2,}/g, "/");
  return v === "/" || v === "/*";
}

/** The folder itself, with a trailing "/", "/." or "/*". */
function sameFolder(value: string, folder: string): boolean {
  if (folder === "" || !value.startsWith(folder)) return false;
  const rest = value.slice(folder.length).replace(/\/\.(?=\/|$)/g, "/").replace(/\/{2,}/g, "/");
  return rest === "" || rest === "/" || rest === "/*";
}

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, "") : p);

function protectedTarget(value: string, places: ProtectedPlaces): boolean {
  if (rootLike(value)) return true;
  const homes = [HOME_MARK, ...(places.home ? [trimSlash(places.home)] : [])];
  for (const home of homes) {
    if (sameFolder(value, home)) return true;
    if (sameFolder(value, home + "/Documents")) return true;
  }
  return places.documents !== undefined && sameFolder(value, trimSlash(places.documents));
}

const shown = (word: ShellWord) => word.raw;

function checkRemoval(args: readonly ShellWord[], places: ProtectedPlaces): string | null {
  let recursive = false;
  let optionsEnd = false;
  const targets: ShellWord[] = [];
  for (const arg of args) {
    const v = arg.value;
    if (!optionsEnd && v === "--") optionsEnd = true;
    else if (!optionsEnd && v.startsWith("--")) recursive ||= v === "--recursive";
    else if (!optionsEnd && v.startsWith("-") && v.length > 1) recursive ||= /[rR]/.test(v);
    else targets.push(arg);
  }
  if (!recursive) return null;
  const hit = targets.find((t) => protectedTarget(t.value, places));
  return hit ? RM_MESSAGE(shown(hit)) : null;
}

function checkDd(args: readonly ShellWord[]): string | null {
  for (const arg of args) {
    if (!arg.value.startsWith("of=")) continue;
    const target = arg.value.slice(3);
    if (target.startsWith("/dev/") && !HARMLESS_DEVICES.test(target)) return DD_MESSAGE(target);
  }
  return null;
}

/** A function whose body calls itself in a pipe or in the background: `:(){ :|:& };:` and its relatives. */
function hasForkBomb(tokens: readonly PartToken[]): boolean {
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

const SUBSTITUTION_TEXT = /\$\(|`|<\(|>\(/;

/**
 * The first hard block of the command (the text with its quoted heredoc bodies already cut
 * out), or null.
 */
export function findHardBlock(text: string, places: ProtectedPlaces = {}): HardBlock | null {
  const tokens = tokenizeParts(text);
  if (hasForkBomb(tokens)) return { kind: "deny", message: FORK_BOMB_MESSAGE };
  const parts: SimpleCommand[] = simpleCommands(tokens);
  let arithmetic: string | null = null;
  for (const part of parts) {
    const cmd = commandOf(part);
    const leading = cmd ? cmd.assignments : part.words.filter((w) => assignedName(w) !== null);
    if (leading.some((w) => assignedName(w) === "IFS")) return { kind: "deny", message: IFS_MESSAGE };
    if (!cmd) continue;
    const name = cmd.name;
    if (DECLARING.has(name) && cmd.args.some((w) => assignedName(w) === "IFS")) return { kind: "deny", message: IFS_MESSAGE };
    if (name === "rm") {
      const message = checkRemoval(cmd.args, places);
      if (message) return { kind: "deny", message };
    } else if (name.startsWith("mkfs")) {
      return { kind: "deny", message: MKFS_MESSAGE(name) };
    } else if (name === "dd") {
      const message = checkDd(cmd.args);
      if (message) return { kind: "deny", message };
    }
    if (ARITHMETIC_BUILTINS.has(name)) arithmetic ??= name;
  }
  // `((` opens an arithmetic command whose variables are evaluated in turn.
  if (arithmetic === null && /(?:^|[\s;&|(])\(\(/.test(text)) arithmetic = "((";
  // The value of a variable that one of these evaluates may have been set anywhere in the
  // command, so any substitution text in it counts, quoted or not.
  if (arithmetic !== null && SUBSTITUTION_TEXT.test(text)) return { kind: "substitution", message: ARITHMETIC_MESSAGE(arithmetic) };
  return null;
}

