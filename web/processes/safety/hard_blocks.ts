// Commands that are refused whatever the permission mode: they wipe the system or the
// user's files (recursive removal of the root, home or documents folder, formatting a
// partition, dd onto a disk), exhaust the machine (fork bombs), change how bash splits
// words (IFS assignments), or run a substitution that bash evaluates later even where it
// stands in single quotes (arithmetic, array subscripts, prompt and start-up variables).
// They read the shell reader's parts, so launchers (`sudo`, `setsid`, `taskset -c 0` …)
// and the commands of `bash -c` and `eval` strings are seen through; paths are folded
// (`..`, `.`, repeated `/`, `~`, `$HOME`, a preceding `cd`) before they are compared.
import { EXPANDED_LATER, HOME_MARK, SUBSTITUTION_TEXT, type ShellRead, type ShellToken, type Word } from "../../engine/shell";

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

export const LATER_EXPANSION_MESSAGE = (name: string) =>
  `Command assigns ${name}, whose value bash expands again later, and contains command substitution, which would run even inside quotes`;

/** Devices `dd` may write to: they hold no file system. */
const HARMLESS_DEVICES = /^\/dev\/(?:null|zero|full|u?random|stdout|stderr|tty\d*|fd\/\d+|pts\/\d+)$/;

type Segments = string[];

/** Where a path leads, as folder names from the root; null when it depends on an unknown folder. */
function folded(path: string, cwd: Segments | null, home: Segments): Segments | null {
  let out: Segments;
  let rest = path;
  if (rest.startsWith(HOME_MARK)) {
    out = [...home];
    rest = rest.slice(HOME_MARK.length);
  } else if (rest.startsWith("/")) out = [];
  else if (cwd) out = [...cwd];
  else return null;
  for (const name of rest.split("/")) {
    if (name === "" || name === ".") continue;
    if (name !== "..") out.push(name);
    else if (out[0] === HOME_MARK && out.length === 1) return null;
    else out.pop();
  }
  return out;
}

const segmentsOf = (absolute: string): Segments => absolute.split("/").filter((n) => n !== "" && n !== ".");
const same = (a: Segments, b: Segments) => a.length === b.length && a.every((n, i) => n === b[i]);

/** The root, home and documents folders, as folder names from the root. */
function protectedFolders(places: ProtectedPlaces): { home: Segments; folders: Segments[] } {
  const home = places.home ? segmentsOf(places.home) : [HOME_MARK];
  const folders = [[], home, [...home, "Documents"]];
  if (places.documents) folders.push(segmentsOf(places.documents));
  return { home, folders };
}

/** The folder itself, or everything in it (`/*`). */
function isProtected(target: Segments, folders: readonly Segments[]): boolean {
  const inner = target.at(-1) === "*" ? target.slice(0, -1) : target;
  return folders.some((f) => same(target, f) || same(inner, f));
}

interface Folders {
  home: Segments;
  folders: Segments[];
  cwd: Segments | null;
}

function checkRemoval(args: readonly Word[], where: Folders): string | null {
  let recursive = false;
  let optionsEnd = false;
  const targets: Word[] = [];
  for (const arg of args) {
    const v = arg.value;
    if (!optionsEnd && v === "--") optionsEnd = true;
    else if (!optionsEnd && v.startsWith("--")) recursive ||= v === "--recursive";
    else if (!optionsEnd && v.startsWith("-") && v.length > 1) recursive ||= /[rR]/.test(v);
    else targets.push(arg);
  }
  if (!recursive) return null;
  const hit = targets.find((t) => {
    const target = folded(t.path, where.cwd, where.home);
    return target !== null && isProtected(target, where.folders);
  });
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
  if (to === undefined) return where.home;
  if (to.value === "-" || to.dynamic) return null;
  return folded(to.path, where.cwd, where.home);
}

/** The first hard block of a read command (its quoted heredoc bodies already cut out), or null. */
export function findHardBlock(read: ShellRead, text: string, places: ProtectedPlaces = {}): HardBlock | null {
  if (hasForkBomb(read.tokens)) return { kind: "deny", message: FORK_BOMB_MESSAGE };
  if (read.assigned.includes("IFS")) return { kind: "deny", message: IFS_MESSAGE };
  const where: Folders = { ...protectedFolders(places), cwd: null };
  for (const part of read.parts) {
    const cmd = part.command;
    if (!cmd) continue;
    const name = cmd.name;
    if (name === "cd" || name === "pushd") {
      where.cwd = changedFolder(cmd.args, where);
    } else if (name === "rm") {
      const message = checkRemoval(cmd.args, where);
      if (message) return { kind: "deny", message };
    } else if (name.startsWith("mkfs")) {
      return { kind: "deny", message: MKFS_MESSAGE(name) };
    } else if (name === "dd") {
      const message = checkDd(cmd.args);
      if (message) return { kind: "deny", message };
    }
  }
  // The value bash evaluates later may have been set anywhere in the command, so any
  // substitution text in it counts, quoted or not.
  const context = read.contexts[0];
  if (context !== undefined && SUBSTITUTION_TEXT.test(text)) {
    const message = EXPANDED_LATER.has(context) ? LATER_EXPANSION_MESSAGE(context) : ARITHMETIC_MESSAGE(context);
    return { kind: "substitution", message };
  }
  return null;
}
