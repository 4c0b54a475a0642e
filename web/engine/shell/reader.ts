// The one reader of shell text. One pass yields the words (as written, without quotes,
// how each piece was quoted, whether anything in them is dynamic), the operators, the
// redirections, the heredoc bodies and the simple commands ("parts"): parts end at `;`,
// `&&`, `||`, `|`, `&` and line ends, and the commands inside `$( )`, backticks,
// `<( )` / `>( )` and subshells are parts of their own. So are the commands carried in
// arguments whose form is known: `sh -c` and `eval` strings, `trap`, `script -c`,
// `su -c`, `flock … -c`, `env -S`, `watch`, `find -exec`, `git -c alias.x=!…` and the
// literal shell-outs of awk, perl and python programs; and the script a shell (or
// `source /dev/stdin`) reads on its input when that input is a literal: a heredoc, a
// here-string, or the output of `echo`, `printf` or `cat <<'…'` piped into it.
//
// Whatever it cannot follow with certainty (a loop, a `case`, a function, a command word
// built from expansions, unbalanced quotes, a runner fed at run time …) marks the read
// unreliable: the parts found are still reported, so deny rules and refusals can judge
// them, but no allow rule may pass the command.
import { ARITHMETIC_BUILTINS, DECLARING, EXPANDED_LATER, gitGlobalOptions, gitSettings, optionValue, resolveCommand, type ResolvedCommand } from "./commands";
import { isShell, launcherOf } from "./programs";
import { assignmentOf, HOME_MARK, type Quoting, type Word } from "./words";

export interface Redirect {
  /** The operator with its descriptor: ">", "2>", ">>", "&>", "<", "<<", "<<<", ">&" … */
  op: string;
  target?: Word;
  /** For `<<` and `<<-`: the heredoc, once its line has ended. */
  heredoc?: Heredoc;
}

/** What a part reads on its input when the reader can see it. */
export interface LiteralInput {
  text: string;
  /** Holds expansions: the text is not all of what arrives. */
  dynamic: boolean;
}

export interface ShellPart {
  /** The part as written, trimmed: what allow rules match. */
  text: string;
  /** Its words; redirections and their targets are left out. */
  words: Word[];
  redirects: Redirect[];
  /** What it runs; null for a part that runs none, undefined when its command word is not literal. */
  command: ResolvedCommand | null | undefined;
  /** Runs nothing a rule needs to allow: `cat` printing a heredoc. */
  inert?: true;
  /** Read from a command carried in another command's argument. */
  carried?: true;
  /** Its input, when it is a literal (a heredoc, a here-string, a literal piped in); for `xargs`, the words it adds. */
  input?: LiteralInput;
  /** A literal shell text it carries (an argument or its input) was read as parts of their own. */
  carries?: true;
}

export interface Heredoc {
  delimiter: string;
  quoted: boolean;
  body: string;
}

/** Where a heredoc stands in the command text: its operator and its body with the terminator line. */
export interface HeredocSpan {
  operator: { start: number; end: number };
  body: { start: number; end: number };
  quoted: boolean;
}

export type ShellToken = { kind: "word"; word: Word } | { kind: "op"; op: string };

export interface ShellRead {
  parts: ShellPart[];
  /** Words and operators (`;` `&&` `|` `&` `(` `)` and line ends) in the order of the text. */
  tokens: ShellToken[];
  heredocs: Heredoc[];
  /** Where the heredocs of the command itself stand (not those of texts carried in arguments). */
  heredocSpans: HeredocSpan[];
  /** The shell texts carried in arguments, read as parts too; their runner's name first. */
  carried: Array<{ runner: string; text: string }>;
  /** Variables assigned anywhere (prefixes, `export`, `env`, `declare` …). */
  assigned: string[];
  /**
   * The places where bash evaluates text again later, where a substitution runs even in
   * single quotes: arithmetic builtins, `((`, `$((`, subscripted assignments, and
   * assignments to the prompt and start-up variables.
   */
  contexts: string[];
  /** The comments, each from its `#` to the end of its line. */
  comments: string[];
  /** What the text holds that bash and a careless reader could take differently. */
  oddities: {
    /** A quote that is never closed. */
    unclosedQuote?: true;
    /** A carriage return outside quotes, where bash takes it as part of a word. */
    bareCarriageReturn?: true;
  };
  /** Why the text cannot be read reliably; absent when it can. */
  unreliable?: string;
}

interface PendingHeredoc {
  delimiter: string;
  stripTabs: boolean;
  quoted: boolean;
  redirect: Redirect;
  operator: { start: number; end: number };
}

/** A part whose input is judged once the line's heredocs are read: what feeds it, if a pipe does. */
interface PendingInput {
  part: ShellPart;
  piped?: ShellPart;
}

const MAX_DEPTH = 32;

/** Reserved words that only open or close a compound command; the command after them is a part. */
const PASS_WORDS: ReadonlySet<string> = new Set(["if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}"]);
/** Reserved words whose syntax the reader does not follow. */
const OPAQUE_WORDS: ReadonlySet<string> = new Set(["for", "case", "esac", "select", "function", "coproc", "[[", "]]", "in"]);

const WORD_STOP = new Set([" ", "\t", "\n", ";", "&", "|", "<", ">", "(", ")"]);
export const SUBSTITUTION_TEXT = /\$\(|`|<\(|>\(/;

const AWKS: ReadonlySet<string> = new Set(["awk", "gawk", "mawk", "nawk"]);
/** Interpreters and the option that gives them a program on the command line. */
const PROGRAM_OPTION: Readonly<Record<string, { short: string; long?: string }>> = {
  python: { short: "c" },
  python3: { short: "c" },
  python2: { short: "c" },
  perl: { short: "e" },
  ruby: { short: "e" },
  node: { short: "e", long: "--eval" },
  php: { short: "r" },
  lua: { short: "e" },
};
const AWK_SHELL_OUT = /\bsystem\s*\(|\|\s*getline|\|\s*"|\|&/;
const PROGRAM_SHELL_OUT = /\b(?:system|popen|spawn\w*|exec\w*|check_output|check_call|call|run|getoutput|getstatusoutput|Popen)\s*\(|`|\bqx\s*\W|\bsubprocess\b|\bchild_process\b|\bopen\s*\(\s*["']\s*\|/;
/** The first string argument of a call that hands a text to the shell. */
const SHELL_CALL = /\b(?:system|popen|execSync|getoutput|getstatusoutput)\s*\(\s*(["'])((?:\\.|(?!\1)[^\\])*)\1/g;
const WATCH_VALUES: readonly string[] = ["-n", "--interval", "-q", "--equexit"];
const FIND_EXEC: ReadonlySet<string> = new Set(["-exec", "-execdir", "-ok", "-okdir"]);

/**
 * Whether unquoted text holds a glob (`*`, `?`, `[…]`) or a brace expansion (`{a,b}`,
 * `{1..3}`); one pass, so a long run of brackets or braces costs no more than its length.
 */
function expandsAsPattern(plain: string): boolean {
  if (/[*?]/.test(plain)) return true;
  const bracket = plain.indexOf("[");
  if (bracket >= 0 && plain.indexOf("]", bracket + 1) >= 0) return true;
  let open = false;
  let separated = false;
  for (let i = 0; i < plain.length; i++) {
    const c = plain[i];
    if (c === "{") open = true;
    else if (open && (c === "," || (c === "." && plain[i + 1] === "."))) separated = true;
    else if (c === "}") {
      if (open && separated) return true;
      open = false;
      separated = false;
    }
  }
  return false;
}

/** Paths through which a program reads its own input as a file. */
const STDIN_PATHS: ReadonlySet<string> = new Set(["/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-"]);
/** A shell's options before its operands that take the next word as their value. */
const SHELL_VALUE_OPTIONS: ReadonlySet<string> = new Set(["-o", "+o", "-O", "+O", "--rcfile", "--init-file"]);

/** Where a shell's `-c` stands among its arguments (also in a cluster like `-lc`); -1 without one. */
function shellStringFlag(args: readonly Word[]): number {
  return args.findIndex((w) => /^-[A-Za-z]*c[A-Za-z]*$/.test(w.value));
}

/** Whether the command reads commands from its input: a shell without `-c` and without a script file (or with `-s`), `source /dev/stdin`. */
function readsScriptOnInput(command: ResolvedCommand): boolean {
  const { name, args } = command;
  if (name === "source" || name === ".") return args[0] !== undefined && STDIN_PATHS.has(args[0].value);
  if (!isShell(name) || shellStringFlag(args) >= 0) return false;
  for (let i = 0; i < args.length; i++) {
    const v = args[i]!.value;
    if (v === "--") return args[i + 1] === undefined || STDIN_PATHS.has(args[i + 1]!.value);
    if (/^-[A-Za-z]*s[A-Za-z]*$/.test(v)) return true;
    if (SHELL_VALUE_OPTIONS.has(v)) i++;
    else if (!/^[-+]/.test(v) || v === "-") return STDIN_PATHS.has(v);
  }
  return true;
}

/** A word as text that a shell reading it again would take the same way; dynamic when expansions are left in it. */
function literalText(word: Word): LiteralInput {
  const text = word.path.split(HOME_MARK).join("~");
  return { text, dynamic: word.dynamic && /[$`*?[\]{}]/.test(text) };
}

const joinInputs = (pieces: readonly LiteralInput[], separator: string): LiteralInput => ({
  text: pieces.map((p) => p.text).join(separator),
  dynamic: pieces.some((p) => p.dynamic),
});

const PRINTF_ESCAPES: Readonly<Record<string, string>> = { n: "\n", t: "\t", "\\": "\\", '"': '"', "'": "'" };
const PRINTF_SPEC = /^%[-+ #0]*\d*(?:\.\d*)?([sbdiouxXc])/;

/** One pass of a printf format over the arguments from `next`; the arguments it took. */
function printfPass(format: string, args: readonly LiteralInput[], next: number): { out: LiteralInput; used: number } {
  let text = "";
  let dynamic = false;
  let used = 0;
  for (let i = 0; i < format.length; i++) {
    const c = format[i]!;
    if (c === "\\") {
      const escape = PRINTF_ESCAPES[format[i + 1] ?? ""];
      if (escape === undefined) dynamic = true;
      text += escape ?? format[i + 1] ?? "";
      i++;
    } else if (c === "%" && format[i + 1] === "%") {
      text += "%";
      i++;
    } else if (c === "%") {
      const spec = PRINTF_SPEC.exec(format.slice(i));
      const arg = args[next + used];
      used++;
      if (!spec) dynamic = true;
      if (spec?.[1] === "b") dynamic = true;
      text += arg?.text ?? "";
      dynamic ||= arg?.dynamic ?? false;
      i += (spec?.[0].length ?? 1) - 1;
    } else text += c;
  }
  return { out: { text, dynamic }, used };
}

/** What `printf FORMAT ARGS…` prints; the format is used again while arguments are left, as bash does. */
function printfOutput(args: readonly Word[]): LiteralInput | undefined {
  const at = args[0]?.value === "--" ? 1 : 0;
  const format = args[at];
  if (!format || format.value.startsWith("-")) return undefined;
  const rest = args.slice(at + 1).map(literalText);
  const pieces: LiteralInput[] = [{ text: "", dynamic: format.dynamic }];
  let next = 0;
  do {
    const { out, used } = printfPass(format.value, rest, next);
    pieces.push(out);
    if (used === 0) break;
    next += used;
  } while (next < rest.length);
  return joinInputs(pieces, "");
}

/** What `echo` prints: its words, a blank between, a line end unless `-n`; `-e` escapes are not followed. */
function echoOutput(args: readonly Word[]): LiteralInput {
  let i = 0;
  let newline = true;
  let escapes = false;
  for (; i < args.length && /^-[neE]+$/.test(args[i]!.value); i++) {
    if (args[i]!.value.includes("n")) newline = false;
    if (args[i]!.value.includes("e")) escapes = true;
  }
  const out = joinInputs(args.slice(i).map(literalText), " ");
  return { text: out.text + (newline ? "\n" : ""), dynamic: out.dynamic || (escapes && out.text.includes("\\")) };
}

/** The input a part reads from its own redirections: a heredoc or a here-string; null when a file feeds it, undefined without one. */
function redirectedInput(part: ShellPart): LiteralInput | null | undefined {
  const input = part.redirects.filter((r) => /^0?(?:<<-?|<<<|<)$/.test(r.op)).at(-1);
  if (!input) return undefined;
  if (input.op.endsWith("<<<")) {
    if (!input.target) return null;
    const word = literalText(input.target);
    return { text: word.text + "\n", dynamic: word.dynamic };
  }
  if (input.heredoc) return { text: input.heredoc.body, dynamic: !input.heredoc.quoted && /[$`\\]/.test(input.heredoc.body) };
  return null;
}

/** What a part prints when the reader can tell: `echo`, `printf`, `cat` of its heredoc or here-string. */
function literalOutput(part: ShellPart): LiteralInput | undefined {
  const command = part.command;
  if (!command || command.launchers.length > 0 || command.assignments.length > 0) return undefined;
  if (part.redirects.some((r) => /[>]/.test(r.op))) return undefined;
  if (command.name === "echo") return echoOutput(command.args);
  if (command.name === "printf") return printfOutput(command.args);
  if (command.name === "cat" && command.args.every((w) => w.value === "-")) return redirectedInput(part) ?? undefined;
  return undefined;
}

/** The literal a part reads on its input: its own heredoc or here-string, else the literal output piped into it. */
function literalInput(part: ShellPart, piped: ShellPart | undefined): LiteralInput | undefined {
  const own = redirectedInput(part);
  if (own !== undefined) return own ?? undefined;
  return piped ? literalOutput(piped) : undefined;
}

const newWord = (): Word => ({ raw: "", value: "", path: "", segments: [], dynamic: false, quoted: false });

/** Adds text to the value of a word, recording how it was quoted. */
function append(word: Word, text: string, quoting: Quoting, path: string = text): void {
  word.value += text;
  word.path += path;
  const last = word.segments.at(-1);
  if (last && last.quoting === quoting) last.text += text;
  else if (text !== "") word.segments.push({ text, quoting });
}

class Reader {
  private pos = 0;
  private nesting = 0;
  private readonly pending: PendingHeredoc[] = [];
  private readonly inputs: PendingInput[] = [];
  /** The part just ended with `|`: it feeds the next one. */
  private pipeFrom: ShellPart | undefined;
  /** The part whose carried texts are being read. */
  private current: ShellPart | undefined;

  constructor(
    private readonly s: string,
    private readonly out: ShellRead,
    private readonly depth: number,
    private readonly carried: boolean,
  ) {}

  private fail(reason: string): void {
    this.out.unreliable ??= reason;
  }

  private unclosedQuote(): void {
    this.out.oddities.unclosedQuote = true;
    this.fail("引号未闭合");
  }

  private op(op: string): void {
    this.out.tokens.push({ kind: "op", op });
  }

  run(): void {
    this.list(false);
    this.judgeInputs();
  }

  /** Commands up to the end, or up to and including the `)` that closes a nesting. */
  private list(nested: boolean): void {
    const s = this.s;
    if (this.depth + this.nesting > MAX_DEPTH) {
      // Too deep to follow: the rest is not looked at.
      this.fail("嵌套过深");
      this.pos = s.length;
      return;
    }
    this.nesting++;
    while (this.pos < s.length) {
      if (nested && s[this.pos] === ")") {
        this.pos++;
        this.op(")");
        this.nesting--;
        return;
      }
      this.command(nested);
    }
    this.nesting--;
    if (nested) this.fail("括号未闭合");
  }

  /** One simple command; stops after its separator or before a closing `)`. */
  private command(nested: boolean): void {
    const s = this.s;
    const words: Word[] = [];
    const redirects: Redirect[] = [];
    let start = -1;
    let end = -1;
    let heredocOnly = true;
    let target: Redirect | undefined;
    const mark = (from: number) => {
      if (start < 0) start = from;
      end = this.pos;
    };
    const finish = () => {
      if (target) this.fail("重定向缺少目标");
      const piped = this.pipeFrom;
      this.pipeFrom = undefined;
      const part = this.addPart(start < 0 ? "" : s.slice(start, end), words, redirects, redirects.length > 0 && heredocOnly, piped);
      return part;
    };
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      const next = s[this.pos + 1];
      if (c === " " || c === "\t" || c === "\r") {
        if (c === "\r") this.out.oddities.bareCarriageReturn = true;
        this.pos++;
        continue;
      }
      if (c === "\\" && next === "\n") {
        this.pos += 2;
        continue;
      }
      if (c === "\n") {
        this.pos++;
        this.op("\n");
        this.heredocBodies();
        finish();
        this.judgeInputs();
        return;
      }
      if (c === "#") {
        const from = this.pos;
        while (this.pos < s.length && s[this.pos] !== "\n") this.pos++;
        this.out.comments.push(s.slice(from, this.pos));
        continue;
      }
      if (c === ";") {
        if (next === ";" || next === "&") this.fail("case 语法");
        this.pos++;
        this.op(";");
        finish();
        return;
      }
      if (c === "&" || c === "|") {
        if (c === "&" && next === ">") {
          const from = this.pos;
          this.pos += s[this.pos + 2] === ">" ? 3 : 2;
          mark(from);
          heredocOnly = false;
          target = { op: s.slice(from, this.pos) };
          redirects.push(target);
          continue;
        }
        const width = next === c || (c === "|" && next === "&") ? 2 : 1;
        const op = s.slice(this.pos, this.pos + width);
        this.op(op);
        this.pos += width;
        const part = finish();
        if (op === "|" || op === "|&") this.pipeFrom = part;
        return;
      }
      if (c === ")") {
        if (nested) {
          finish();
          return;
        }
        this.fail("多余的 )");
        this.op(")");
        this.pos++;
        continue;
      }
      if (c === "(") {
        if (words.length > 0 || target) {
          // `for ((…))` evaluates arithmetic as `((` does.
          if (next === "(") this.out.contexts.push("((");
          this.fail("函数定义或不支持的括号");
          this.op("(");
          this.pos++;
          continue;
        }
        if (next === "(") {
          this.fail("算术命令");
          this.out.contexts.push("((");
        }
        const from = this.pos;
        this.pos++;
        this.op("(");
        this.list(true);
        mark(from);
        continue;
      }
      if (c === "<" || c === ">") {
        const from = this.pos;
        if (next === "(") {
          this.pos += 2;
          this.op("(");
          this.list(true);
          mark(from);
          const word: Word = { ...newWord(), raw: s.slice(from, this.pos), value: s.slice(from, this.pos), path: s.slice(from, this.pos), dynamic: true };
          if (target) {
            target.target = word;
            target = undefined;
          } else words.push(word);
          continue;
        }
        if (target) this.fail("重定向缺少目标");
        // A file descriptor number right before the operator belongs to it.
        const last = words.at(-1);
        let descriptor = "";
        if (last && !last.quoted && /^\d+$/.test(last.raw) && end === from) {
          words.pop();
          descriptor = last.raw;
        }
        this.redirection();
        mark(from);
        const redirect: Redirect = { op: descriptor + s.slice(from, this.pos) };
        redirects.push(redirect);
        if (s.startsWith("<<", from) && !s.startsWith("<<<", from)) {
          this.heredocOperator(s[from + 2] === "-", redirect, from);
          mark(from);
        } else {
          heredocOnly = false;
          target = redirect;
        }
        continue;
      }
      const from = this.pos;
      const word = this.word();
      mark(from);
      if (target) {
        target.target = word;
        target = undefined;
        continue;
      }
      this.out.tokens.push({ kind: "word", word });
      if (words.length === 0 && !word.quoted) {
        if (PASS_WORDS.has(word.value)) {
          start = -1;
          continue;
        }
        if (OPAQUE_WORDS.has(word.value)) this.fail(`不支持的语法 ${word.value}`);
      }
      words.push(word);
    }
    finish();
  }

  /** The operator of a redirection other than `<( )` / `>( )`. */
  private redirection(): void {
    const s = this.s;
    const c = s[this.pos]!;
    this.pos++;
    if (c === "<") {
      if (s[this.pos] === "<") {
        this.pos++;
        if (s[this.pos] === "<" || s[this.pos] === "-") this.pos++;
      } else if (s[this.pos] === "&" || s[this.pos] === ">") this.pos++;
    } else if (s[this.pos] === ">" || s[this.pos] === "&" || s[this.pos] === "|") this.pos++;
  }

  /** After `<<` or `<<-`: the delimiter word; the body follows the end of the line. */
  private heredocOperator(stripTabs: boolean, redirect: Redirect, from: number): void {
    const s = this.s;
    while (s[this.pos] === " " || s[this.pos] === "\t") this.pos++;
    if (this.pos >= s.length || WORD_STOP.has(s[this.pos]!)) {
      this.fail("heredoc 缺少结束标记");
      return;
    }
    const word = this.word();
    if (word.dynamic && !word.quoted) this.fail("heredoc 结束标记不是字面量");
    this.pending.push({ delimiter: word.value, stripTabs, quoted: word.quoted, redirect, operator: { start: from, end: this.pos } });
  }

  /** Takes the bodies of the heredocs opened on the line just ended. */
  private heredocBodies(): void {
    const s = this.s;
    for (const doc of this.pending.splice(0)) {
      let found = false;
      const from = this.pos;
      let bodyEnd = s.length;
      while (this.pos < s.length) {
        const nl = s.indexOf("\n", this.pos);
        const lineEnd = nl < 0 ? s.length : nl;
        let line = s.slice(this.pos, lineEnd);
        const lineStart = this.pos;
        this.pos = nl < 0 ? s.length : nl + 1;
        if (doc.stripTabs) line = line.replace(/^\t+/, "");
        if (line === doc.delimiter) {
          found = true;
          bodyEnd = lineStart;
          break;
        }
        // An unquoted delimiter leaves expansions in the body live.
        if (!doc.quoted && SUBSTITUTION_TEXT.test(line)) this.fail("heredoc 正文含命令替换");
      }
      const heredoc: Heredoc = { delimiter: doc.delimiter, quoted: doc.quoted, body: s.slice(from, bodyEnd) };
      doc.redirect.heredoc = heredoc;
      this.out.heredocs.push(heredoc);
      if (this.depth === 0) this.out.heredocSpans.push({ operator: doc.operator, body: { start: from, end: this.pos }, quoted: doc.quoted });
      if (!found) this.fail("heredoc 没有结束行");
    }
  }

  private word(): Word {
    const s = this.s;
    const word = newWord();
    const from = this.pos;
    // The characters outside quotes, for the glob and brace test at the end.
    let plain = "";
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      if (WORD_STOP.has(c)) break;
      if (c === "\r") {
        this.out.oddities.bareCarriageReturn = true;
        break;
      }
      if (c === "'") {
        const close = s.indexOf("'", this.pos + 1);
        word.quoted = true;
        if (close < 0) {
          this.unclosedQuote();
          append(word, s.slice(this.pos + 1), "single");
          this.pos = s.length;
          break;
        }
        append(word, s.slice(this.pos + 1, close), "single");
        this.pos = close + 1;
        continue;
      }
      if (c === '"') {
        word.quoted = true;
        this.pos++;
        this.doubleQuoted(word);
        continue;
      }
      if (c === "\\") {
        word.quoted = true;
        const next = s[this.pos + 1];
        if (next === undefined) {
          append(word, "\\", "escape");
          this.pos++;
        } else {
          if (next !== "\n") append(word, next, "escape");
          this.pos += 2;
        }
        continue;
      }
      if (c === "~" && this.pos === from) {
        const after = s[this.pos + 1];
        const home = after === undefined || after === "/" || WORD_STOP.has(after) || after === "\r";
        append(word, c, "none", home ? HOME_MARK : c);
        plain += c;
        this.pos++;
        continue;
      }
      if (this.expansion(c, word, "none")) continue;
      plain += c;
      append(word, c, "none");
      this.pos++;
    }
    word.raw = s.slice(from, this.pos);
    if (expandsAsPattern(plain)) word.dynamic = true;
    return word;
  }

  /** Inside double quotes (the opening one is consumed); stops after the closing one. */
  private doubleQuoted(word: Word): void {
    const s = this.s;
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      if (c === '"') {
        this.pos++;
        return;
      }
      if (c === "\\") {
        const next = s[this.pos + 1];
        if (next === "$" || next === "`" || next === '"' || next === "\\") {
          append(word, next, "double");
          this.pos += 2;
        } else if (next === "\n") {
          this.pos += 2;
        } else {
          append(word, "\\", "double");
          this.pos++;
        }
        continue;
      }
      if (this.expansion(c, word, "double")) continue;
      append(word, c, "double");
      this.pos++;
    }
    this.unclosedQuote();
  }

  /** A `$` or a backtick at the position, taken into the word; false for any other character. */
  private expansion(c: string, word: Word, quoting: Quoting): boolean {
    if (c === "$") this.dollar(word, quoting);
    else if (c === "`") this.backtick(word, quoting);
    else return false;
    return true;
  }

  /** A `$` expansion; command substitutions become parts of their own. */
  private dollar(word: Word, quoting: Quoting): void {
    const s = this.s;
    const from = this.pos;
    const next = s[this.pos + 1];
    const take = (path?: string) => append(word, s.slice(from, this.pos), quoting, path);
    if (next === "(") {
      word.dynamic = true;
      if (s[this.pos + 2] === "(") {
        // Arithmetic: skipped whole; a substitution inside it is not followed.
        this.out.contexts.push("$((");
        const close = this.closing(this.pos + 3, "(", ")", 2);
        const body = s.slice(this.pos + 3, close < 0 ? s.length : close);
        if (close < 0) this.fail("算术展开未闭合");
        if (SUBSTITUTION_TEXT.test(body)) this.fail("算术展开中的命令替换");
        this.pos = close < 0 ? s.length : close + 2;
      } else {
        this.pos += 2;
        this.op("(");
        this.list(true);
      }
      take();
      return;
    }
    if (next === "{" || next === "[") {
      word.dynamic = true;
      if (next === "[") this.out.contexts.push("$[");
      const close = this.closing(this.pos + 2, next, next === "{" ? "}" : "]", 1);
      const body = s.slice(this.pos + 2, close < 0 ? s.length : close);
      if (close < 0) this.fail("参数展开未闭合");
      if (SUBSTITUTION_TEXT.test(body)) this.fail("参数展开中的命令替换");
      this.pos = close < 0 ? s.length : close + 1;
      take(body === "HOME" ? HOME_MARK : undefined);
      return;
    }
    if (next === "'" && quoting === "none") {
      // ANSI-C quoting: escapes decide the value.
      word.dynamic = true;
      word.quoted = true;
      let i = this.pos + 2;
      while (i < s.length && s[i] !== "'") i += s[i] === "\\" ? 2 : 1;
      if (i >= s.length) this.unclosedQuote();
      this.pos = Math.min(i + 1, s.length);
      append(word, s.slice(from, this.pos), "ansi");
      return;
    }
    if (next === '"' && quoting === "none") {
      word.dynamic = true;
      word.quoted = true;
      this.pos += 2;
      this.doubleQuoted(word);
      return;
    }
    if (next !== undefined && /[A-Za-z0-9_@*#?$!-]/.test(next)) {
      word.dynamic = true;
      this.pos += 2;
      if (/[A-Za-z_]/.test(next)) while (this.pos < s.length && /\w/.test(s[this.pos]!)) this.pos++;
      take(s.slice(from, this.pos) === "$HOME" ? HOME_MARK : undefined);
      return;
    }
    this.pos++;
    take();
  }

  /**
   * The position of the closer that balances an opener already passed, or -1; quotes
   * are skipped. `width` closers in a row are needed at depth 0 (`))` of arithmetic).
   */
  private closing(from: number, open: string, close: string, width: number): number {
    const s = this.s;
    let depth = 0;
    for (let i = from; i < s.length; i++) {
      const c = s[i]!;
      if (c === "\\") {
        i++;
      } else if (c === "'") {
        const end = s.indexOf("'", i + 1);
        if (end < 0) return -1;
        i = end;
      } else if (c === open) {
        depth++;
      } else if (c === close) {
        if (depth > 0) depth--;
        else if (width === 1 || s[i + 1] === close) return i;
        else return -1;
      }
    }
    return -1;
  }

  /** A backtick substitution: its text, with the backtick escapes undone, is read on its own. */
  private backtick(word: Word, quoting: Quoting): void {
    const s = this.s;
    const from = this.pos;
    let i = this.pos + 1;
    while (i < s.length && s[i] !== "`") i += s[i] === "\\" ? 2 : 1;
    word.dynamic = true;
    if (i >= s.length) {
      this.fail("反引号未闭合");
      this.pos = s.length;
      append(word, s.slice(from), quoting);
      return;
    }
    const inner = s.slice(from + 1, i).replace(/\\([\\`$])/g, "$1");
    this.pos = i + 1;
    append(word, s.slice(from, this.pos), quoting);
    this.op("(");
    new Reader(inner, this.out, this.depth + 1, this.carried).run();
    this.op(")");
  }

  private addPart(text: string, words: Word[], redirects: Redirect[], heredocOnly: boolean, piped?: ShellPart): ShellPart | undefined {
    if (words.length === 0 && redirects.length === 0) return undefined;
    const command = resolveCommand(words);
    if (command === undefined) this.fail("命令名不是字面量");
    const part: ShellPart = { text: text.trim(), words, redirects, command };
    const first = words[0];
    if (heredocOnly && words.length === 1 && first !== undefined && !first.quoted && first.value === "cat") part.inert = true;
    if (this.carried) part.carried = true;
    this.out.parts.push(part);
    this.assignments(command, words);
    if (!command) return part;
    if (ARITHMETIC_BUILTINS.has(command.name)) {
      this.out.contexts.push(command.name);
      if (command.args.some((w) => SUBSTITUTION_TEXT.test(w.value))) this.fail("算术求值的参数中含命令替换");
    }
    const perLine = command.launchers.some((l) => launcherOf(l)?.perInputLine);
    if (perLine) this.fail("逐行运行的命令在运行时才确定");
    if (perLine || readsScriptOnInput(command)) this.inputs.push({ part, ...(piped ? { piped } : {}) });
    this.current = part;
    this.carriedCommands(command);
    return part;
  }

  /**
   * The parts whose input matters, once the heredocs of their line are read: a shell
   * reading its input reads that literal as commands; `xargs` gets its words. An input
   * the reader cannot see keeps the read from being reliable.
   */
  private judgeInputs(): void {
    for (const { part, piped } of this.inputs.splice(0)) {
      const input = literalInput(part, piped);
      if (input) part.input = input;
      if (!readsScriptOnInput(part.command!)) continue;
      if (!input) {
        this.fail("shell 从输入读取命令");
        continue;
      }
      this.current = part;
      this.carriedText(part.command!.name, input.text, input.dynamic);
    }
  }

  /** Records what the part assigns, and the assignments bash evaluates again later. */
  private assignments(command: ResolvedCommand | null | undefined, words: readonly Word[]): void {
    const assigning = command
      ? [...command.assignments, ...(DECLARING.has(command.name) ? command.args : [])]
      : words.filter((w) => assignmentOf(w) !== null);
    for (const word of assigning) {
      const a = assignmentOf(word);
      if (!a) continue;
      this.out.assigned.push(a.name);
      if (a.subscript !== undefined) this.out.contexts.push(`${a.name}${a.subscript}=`);
      if (EXPANDED_LATER.has(a.name)) this.out.contexts.push(a.name);
    }
  }

  /** Reads a shell text carried in an argument as parts of its own. */
  private carriedText(runner: string, text: string | undefined, dynamic: boolean): void {
    if (text === undefined) return;
    if (dynamic) this.fail("交给 shell 执行的文本不是字面量");
    else if (this.current) this.current.carries = true;
    this.out.carried.push({ runner, text });
    new Reader(text, this.out, this.depth + 1, true).run();
  }

  /** The commands a part carries in its arguments (see the file comment). */
  private carriedCommands(command: ResolvedCommand): void {
    const { name, args } = command;
    const text = (v: Word | string | undefined) => (v === undefined ? undefined : typeof v === "string" ? v : v.value);
    const dynamic = (v: Word | string | undefined) => typeof v === "object" && v.dynamic;
    const joined = (from: readonly Word[]) => [from.map((w) => w.value).join(" "), from.some((w) => w.dynamic)] as const;
    if (name === "eval") {
      const [t, d] = joined(args);
      this.carriedText(name, t, d);
    } else if (isShell(name)) {
      this.shellString(name, args);
    } else if (name === "trap") {
      const action = args.find((w) => !w.value.startsWith("-"));
      if (action && !/^\d+$/.test(action.value)) this.carriedText(name, action.value, action.dynamic);
    } else if (name === "script" || name === "su" || name === "runuser") {
      const v = optionValue(args, "c", "--command") ?? (name === "script" ? undefined : optionValue(args, "\u0000", "--session-command"));
      if (v) this.carriedText(name, text(v.value), dynamic(v.value));
    } else if ((name === "flock" || name === "env") && command.carrier) {
      const v = optionValue(args, name === "env" ? "S" : "c", name === "env" ? "--split-string" : "--command");
      if (v) {
        const [rest, restDynamic] = joined(args.slice(v.at + 1));
        this.carriedText(name, [text(v.value), rest].filter((t) => t).join(" "), dynamic(v.value) || restDynamic);
      }
    } else if (name === "watch") {
      let i = 0;
      while (i < args.length && args[i]!.value.startsWith("-")) i += WATCH_VALUES.includes(args[i]!.value) ? 2 : 1;
      const [t, d] = joined(args.slice(i));
      if (t !== "") this.carriedText(name, t, d);
    } else if (name === "find") {
      this.findCommands(args);
    } else if (name === "git") {
      this.gitAliases(args);
    } else if (AWKS.has(name)) {
      this.awkProgram(name, args);
    } else if (PROGRAM_OPTION[name]) {
      const { short, long } = PROGRAM_OPTION[name];
      const program = optionValue(args, short, long);
      const source = text(program?.value);
      if (source !== undefined && PROGRAM_SHELL_OUT.test(source)) this.shellOuts(name, source);
    }
  }

  /** `sh -c 'text'` reads the text (a shell reading its input is judged with its line's heredocs). */
  private shellString(name: string, args: readonly Word[]): void {
    const flag = shellStringFlag(args);
    if (flag < 0) return;
    const body = args.slice(flag + 1).find((w) => !w.value.startsWith("-") || w.value === "-");
    if (body === undefined) this.fail("交给 shell 执行的文本不是字面量");
    else this.carriedText(name, body.value, body.dynamic);
  }

  /** The commands of `find -exec … ;` (and -execdir, -ok): words, run once per file found. */
  private findCommands(args: readonly Word[]): void {
    for (let i = 0; i < args.length; i++) {
      if (!FIND_EXEC.has(args[i]!.value)) continue;
      let j = i + 1;
      while (j < args.length && args[j]!.value !== ";" && args[j]!.value !== "+") j++;
      const words = args.slice(i + 1, j);
      if (words.length > 0) {
        const inner = resolveCommand(words);
        this.out.parts.push({ text: words.map((w) => w.raw).join(" "), words, redirects: [], command: inner, carried: true });
        if (inner) this.carriedCommands(inner);
      }
      this.fail("find 逐个文件运行的命令在运行时才确定");
      i = j;
    }
  }

  /** `git -c alias.x='!text'` runs the text in a shell; any `-c` may name a program git runs. */
  private gitAliases(args: readonly Word[]): void {
    const settings = gitSettings(gitGlobalOptions(args).globals);
    if (settings.length === 0) return;
    this.fail("git -c 设置可改变 git 运行的程序");
    for (const setting of settings) {
      const eq = setting.indexOf("=");
      const value = eq < 0 ? "" : setting.slice(eq + 1);
      if (/^alias\./i.test(setting) && value.startsWith("!")) this.carriedText("git", value.slice(1), false);
    }
  }

  private awkProgram(name: string, args: readonly Word[]): void {
    let i = 0;
    while (i < args.length && args[i]!.value.startsWith("-") && args[i]!.value !== "--") {
      const v = args[i]!.value;
      if (v === "-f" || v === "--file") {
        this.fail("awk 程序来自文件");
        return;
      }
      i += ["-F", "-v", "--assign", "--field-separator"].includes(v) ? 2 : 1;
    }
    const program = args[i]?.value;
    if (program !== undefined && AWK_SHELL_OUT.test(program)) this.shellOuts(name, program);
  }

  /** A program that calls the shell: its literal shell texts are read, and the part stays unreliable. */
  private shellOuts(name: string, source: string): void {
    this.fail(`${name} 程序会运行命令`);
    for (const m of source.matchAll(SHELL_CALL)) this.carriedText(name, m[2]!.replace(/\\(.)/g, "$1"), false);
  }
}

/** Reads a shell command text (see the file comment). */
export function readShell(command: string): ShellRead {
  const out: ShellRead = { parts: [], tokens: [], heredocs: [], heredocSpans: [], carried: [], assigned: [], contexts: [], comments: [], oddities: {} };
  new Reader(command, out, 0, false).run();
  return out;
}
