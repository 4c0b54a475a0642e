// Splits a shell command into the simple commands it runs, so permission rules can
// judge each one: parts end at `;`, `&&`, `||`, `|`, `&` and line ends, and the
// commands inside `$( )`, backticks, `<( )` / `>( )`, subshells, `sh -c` strings
// and `eval` are parts of their own. Quotes are respected. Every part carries its
// words without quotes and the command as the shell resolves it (the base name of
// a path, seen through `command`, `env`, `nice`, `timeout`, `xargs` …).
//
// The split is one pass over the text. Whatever it cannot follow with certainty
// (a loop, a `case`, a function, a command word built from expansions, unbalanced
// quotes …) marks the split unreliable: the parts found are still reported, so
// deny rules can judge them, but no allow rule may pass the command.

export interface CommandPart {
  /** The part as written, trimmed: what allow rules match. */
  text: string;
  /** Its words with quotes removed; redirections and their targets are left out. */
  words: string[];
  /**
   * The command as the shell runs it: the base name of the command word, past
   * leading assignments and wrapper commands, then its arguments. Empty for a part
   * that runs no command (only assignments or redirections).
   */
  resolved: string;
  /**
   * Runs nothing that a rule needs to allow: `cat` printing a heredoc, as in a
   * commit message written with `"$(cat <<'EOF' … EOF)"`.
   */
  inert?: true;
}

export interface CommandSplit {
  parts: CommandPart[];
  /** Why the text cannot be split reliably; absent when it can. */
  unreliable?: string;
}

interface Word {
  value: string;
  /** Holds an expansion, a substitution or a glob: its value is not what runs. */
  dynamic: boolean;
  /** Had a quote or an escape anywhere (then it is never a reserved word). */
  quoted: boolean;
}

interface PendingHeredoc {
  delimiter: string;
  stripTabs: boolean;
  quoted: boolean;
}

const MAX_DEPTH = 32;

/** Reserved words that only open or close a compound command; the command after them is a part. */
const PASS_WORDS: ReadonlySet<string> = new Set(["if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}"]);
/** Reserved words whose syntax this split does not follow. */
const OPAQUE_WORDS: ReadonlySet<string> = new Set(["for", "case", "esac", "select", "function", "coproc", "[[", "]]", "in"]);
/** Builtins that evaluate their arguments as arithmetic, where a subscript runs substitutions even in single quotes. */
const ARITHMETIC_BUILTINS: ReadonlySet<string> = new Set(["let", "declare", "typeset", "local", "readonly", "export", "printf", "test", "[", "read", "mapfile", "readarray", "unset", "wait", "shift", "return", "exit", "ulimit"]);
const SHELLS: ReadonlySet<string> = new Set(["sh", "bash", "zsh", "dash", "ksh", "ash", "mksh", "fish"]);

const WORD_STOP = new Set([" ", "\t", "\n", ";", "&", "|", "<", ">", "(", ")"]);
const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*(?:\[[^\]]*\])?\+?=/;
const SUBSTITUTION = /\$\(|`|<\(|>\(/;

/** The base name of a path: "/bin/rm" → "rm", "~/bin/x" → "x". */
export function baseName(word: string): string {
  const at = word.lastIndexOf("/");
  return at >= 0 && at < word.length - 1 ? word.slice(at + 1) : word;
}

/** Options of the wrapper commands that take a value as the next word. */
const WRAPPERS: Record<string, { withValue: ReadonlySet<string>; operands?: number }> = {
  command: { withValue: new Set() },
  builtin: { withValue: new Set() },
  exec: { withValue: new Set(["-a"]) },
  nohup: { withValue: new Set() },
  time: { withValue: new Set(["-f", "-o", "--format", "--output"]) },
  nice: { withValue: new Set(["-n", "--adjustment"]) },
  timeout: { withValue: new Set(["-s", "-k", "--signal", "--kill-after"]), operands: 1 },
  env: { withValue: new Set(["-u", "-C", "--unset", "--chdir"]) },
  xargs: {
    withValue: new Set(["-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--max-lines", "--replace", "--eof"]),
  },
  stdbuf: { withValue: new Set(["-i", "-o", "-e"]) },
};

/** Commands that run another command named in their arguments. */
export const WRAPPER_COMMANDS: ReadonlySet<string> = new Set([...Object.keys(WRAPPERS), "eval", "sudo", "doas"]);

/**
 * The words of the command a part runs, past assignments and wrappers; `[]` when it
 * runs none, undefined when its command word is not literal.
 */
function resolveWords(words: readonly Word[]): string[] | undefined {
  let i = 0;
  for (let guard = 0; guard < 16; guard++) {
    while (i < words.length && !words[i]!.quoted && ASSIGNMENT.test(words[i]!.value)) i++;
    if (i >= words.length) return guard === 0 ? [] : undefined;
    const word = words[i]!;
    if (word.dynamic) return undefined;
    const name = baseName(word.value);
    const wrapper = WRAPPERS[name];
    if (!wrapper) return [name, ...words.slice(i + 1).map((w) => w.value)];
    i++;
    while (i < words.length) {
      const value = words[i]!.value;
      if (value === "--") {
        i++;
        break;
      }
      if (name === "env" && !words[i]!.quoted && ASSIGNMENT.test(value)) {
        i++;
        continue;
      }
      if (!value.startsWith("-") || value === "-") break;
      // env -S splits a string into a command line of its own.
      if (name === "env" && (value.startsWith("-S") || value.startsWith("--split-string"))) return undefined;
      i += wrapper.withValue.has(value) ? 2 : 1;
    }
    i += wrapper.operands ?? 0;
    if (i >= words.length) return name === "xargs" ? ["echo"] : [name];
  }
  return undefined;
}

class Splitter {
  private pos = 0;
  private nesting = 0;
  private readonly pending: PendingHeredoc[] = [];

  constructor(
    private readonly s: string,
    private readonly out: CommandSplit,
    private readonly depth: number,
  ) {}

  private fail(reason: string): void {
    this.out.unreliable ??= reason;
  }

  run(): void {
    this.list(false);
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
    let start = -1;
    let end = -1;
    let redirected = false;
    let heredocOnly = true;
    let target = false;
    const mark = (from: number) => {
      if (start < 0) start = from;
      end = this.pos;
    };
    const finish = () => {
      if (target) this.fail("重定向缺少目标");
      this.addPart(start < 0 ? "" : s.slice(start, end), words, redirected, redirected && heredocOnly);
    };
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      const next = s[this.pos + 1];
      if (c === " " || c === "\t" || c === "\r") {
        this.pos++;
        continue;
      }
      if (c === "\\" && next === "\n") {
        this.pos += 2;
        continue;
      }
      if (c === "\n") {
        this.pos++;
        this.heredocBodies();
        finish();
        return;
      }
      if (c === "#") {
        while (this.pos < s.length && s[this.pos] !== "\n") this.pos++;
        continue;
      }
      if (c === ";") {
        if (next === ";" || next === "&") this.fail("case 语法");
        this.pos++;
        finish();
        return;
      }
      if (c === "&" || c === "|") {
        if (c === "&" && next === ">") {
          const from = this.pos;
          this.pos += s[this.pos + 2] === ">" ? 3 : 2;
          mark(from);
          redirected = true;
          heredocOnly = false;
          target = true;
          continue;
        }
        this.pos += next === c || (c === "|" && next === "&") ? 2 : 1;
        finish();
        return;
      }
      if (c === ")") {
        if (nested) {
          finish();
          return;
        }
        this.fail("多余的 )");
        this.pos++;
        continue;
      }
      if (c === "(") {
        if (words.length > 0 || target) {
          this.fail("函数定义或不支持的括号");
          this.pos++;
          continue;
        }
        if (next === "(") this.fail("算术命令");
        const from = this.pos;
        this.pos++;
        this.list(true);
        mark(from);
        continue;
      }
      if (c === "<" || c === ">") {
        const from = this.pos;
        if (next === "(") {
          this.pos += 2;
          this.list(true);
          mark(from);
          if (target) target = false;
          else words.push({ value: s.slice(from, this.pos), dynamic: true, quoted: false });
          continue;
        }
        if (target) this.fail("重定向缺少目标");
        this.redirection();
        mark(from);
        redirected = true;
        if (s.startsWith("<<", from) && !s.startsWith("<<<", from)) {
          this.heredocOperator(s[from + 2] === "-");
          mark(from);
        } else {
          heredocOnly = false;
          target = true;
        }
        continue;
      }
      const from = this.pos;
      const word = this.word();
      mark(from);
      // A file descriptor number right before a redirection belongs to it.
      if (!word.quoted && /^\d+$/.test(word.value) && (s[this.pos] === "<" || s[this.pos] === ">")) continue;
      if (target) {
        target = false;
        continue;
      }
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
  private heredocOperator(stripTabs: boolean): void {
    const s = this.s;
    while (s[this.pos] === " " || s[this.pos] === "\t") this.pos++;
    if (this.pos >= s.length || WORD_STOP.has(s[this.pos]!)) {
      this.fail("heredoc 缺少结束标记");
      return;
    }
    const word = this.word();
    if (word.dynamic && !word.quoted) this.fail("heredoc 结束标记不是字面量");
    this.pending.push({ delimiter: word.value, stripTabs, quoted: word.quoted });
  }

  /** Skips the bodies of the heredocs opened on the line just ended. */
  private heredocBodies(): void {
    const s = this.s;
    for (const doc of this.pending.splice(0)) {
      let found = false;
      while (this.pos < s.length) {
        const nl = s.indexOf("\n", this.pos);
        const lineEnd = nl < 0 ? s.length : nl;
        let line = s.slice(this.pos, lineEnd);
        this.pos = nl < 0 ? s.length : nl + 1;
        if (doc.stripTabs) line = line.replace(/^\t+/, "");
        if (line === doc.delimiter) {
          found = true;
          break;
        }
        // An unquoted delimiter leaves expansions in the body live.
        if (!doc.quoted && SUBSTITUTION.test(line)) this.fail("heredoc 正文含命令替换");
      }
      if (!found) this.fail("heredoc 没有结束行");
    }
  }

  private word(): Word {
    const s = this.s;
    const word: Word = { value: "", dynamic: false, quoted: false };
    // The characters outside quotes, for the glob and brace test at the end.
    let plain = "";
    while (this.pos < s.length) {
      const c = s[this.pos]!;
      if (WORD_STOP.has(c) || c === "\r") break;
      if (c === "'") {
        const close = s.indexOf("'", this.pos + 1);
        word.quoted = true;
        if (close < 0) {
          this.fail("引号未闭合");
          word.value += s.slice(this.pos + 1);
          this.pos = s.length;
          break;
        }
        word.value += s.slice(this.pos + 1, close);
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
          word.value += "\\";
          this.pos++;
        } else {
          if (next !== "\n") word.value += next;
          this.pos += 2;
        }
        continue;
      }
      if (this.expansion(c, word)) continue;
      plain += c;
      word.value += c;
      this.pos++;
    }
    if (/[*?]|\[[^\]]*\]|\{[^}]*(?:,|\.\.)[^}]*\}/.test(plain)) word.dynamic = true;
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
          word.value += next;
          this.pos += 2;
        } else if (next === "\n") {
          this.pos += 2;
        } else {
          word.value += "\\";
          this.pos++;
        }
        continue;
      }
      if (this.expansion(c, word)) continue;
      word.value += c;
      this.pos++;
    }
    this.fail("引号未闭合");
  }

  /** A `$` or a backtick at the position, taken into the word; false for any other character. */
  private expansion(c: string, word: Word): boolean {
    if (c === "$") this.dollar(word);
    else if (c === "`") this.backtick(word);
    else return false;
    return true;
  }

  /** A `$` expansion; command substitutions become parts of their own. */
  private dollar(word: Word): void {
    const s = this.s;
    const from = this.pos;
    const next = s[this.pos + 1];
    if (next === "(") {
      word.dynamic = true;
      if (s[this.pos + 2] === "(") {
        // Arithmetic: skipped whole; a substitution inside it is not followed.
        const close = this.closing(this.pos + 3, "(", ")", 2);
        const body = s.slice(this.pos + 3, close < 0 ? s.length : close);
        if (close < 0) this.fail("算术展开未闭合");
        if (SUBSTITUTION.test(body)) this.fail("算术展开中的命令替换");
        this.pos = close < 0 ? s.length : close + 2;
      } else {
        this.pos += 2;
        this.list(true);
      }
      word.value += s.slice(from, this.pos);
      return;
    }
    if (next === "{" || next === "[") {
      word.dynamic = true;
      const close = this.closing(this.pos + 2, next, next === "{" ? "}" : "]", 1);
      const body = s.slice(this.pos + 2, close < 0 ? s.length : close);
      if (close < 0) this.fail("参数展开未闭合");
      if (SUBSTITUTION.test(body)) this.fail("参数展开中的命令替换");
      this.pos = close < 0 ? s.length : close + 1;
      word.value += s.slice(from, this.pos);
      return;
    }
    if (next === "'") {
      // ANSI-C quoting: escapes decide the value.
      word.dynamic = true;
      word.quoted = true;
      let i = this.pos + 2;
      while (i < s.length && s[i] !== "'") i += s[i] === "\\" ? 2 : 1;
      if (i >= s.length) this.fail("引号未闭合");
      this.pos = Math.min(i + 1, s.length);
      word.value += s.slice(from, this.pos);
      return;
    }
    if (next === '"') {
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
      word.value += s.slice(from, this.pos);
      return;
    }
    word.value += "$";
    this.pos++;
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

  /** A backtick substitution: its text, with the backtick escapes undone, is split on its own. */
  private backtick(word: Word): void {
    const s = this.s;
    const from = this.pos;
    let i = this.pos + 1;
    while (i < s.length && s[i] !== "`") i += s[i] === "\\" ? 2 : 1;
    word.dynamic = true;
    if (i >= s.length) {
      this.fail("反引号未闭合");
      this.pos = s.length;
      word.value += s.slice(from);
      return;
    }
    const inner = s.slice(from + 1, i).replace(/\\([\\`$])/g, "$1");
    this.pos = i + 1;
    word.value += s.slice(from, this.pos);
    new Splitter(inner, this.out, this.depth + 1).run();
  }

  private addPart(text: string, words: Word[], redirected: boolean, heredocOnly: boolean): void {
    const trimmed = text.trim();
    if (words.length === 0 && !redirected) return;
    const resolved = resolveWords(words);
    if (resolved === undefined) this.fail("命令名不是字面量");
    const name = resolved?.[0];
    if (name !== undefined && ARITHMETIC_BUILTINS.has(name) && words.some((w) => SUBSTITUTION.test(w.value))) {
      this.fail("算术求值的参数中含命令替换");
    }
    const part: CommandPart = { text: trimmed, words: words.map((w) => w.value), resolved: (resolved ?? words.map((w) => w.value)).join(" ") };
    const first = words[0];
    if (heredocOnly && words.length === 1 && first !== undefined && !first.quoted && first.value === "cat") part.inert = true;
    this.out.parts.push(part);
    if (name !== undefined && resolved) this.innerCommands(name, resolved, words);
  }

  /** The command strings that `sh -c` and `eval` run are split as parts of their own. */
  private innerCommands(name: string, resolved: string[], words: Word[]): void {
    const offset = words.length - resolved.length;
    let text: string | undefined;
    let dynamic = false;
    if (name === "eval") {
      text = resolved.slice(1).join(" ");
      dynamic = words.slice(offset + 1).some((w) => w.dynamic);
    } else if (SHELLS.has(name)) {
      const flag = resolved.findIndex((w, i) => i > 0 && /^-[A-Za-z]*c[A-Za-z]*$/.test(w));
      if (flag < 0) return;
      text = resolved[flag + 1];
      dynamic = text === undefined || (words[offset + flag + 1]?.dynamic ?? true);
    }
    if (text === undefined) return;
    if (dynamic) this.fail("交给 shell 执行的文本不是字面量");
    new Splitter(text, this.out, this.depth + 1).run();
  }
}

/** The simple commands of a shell command text (see the file comment). */
export function splitCommand(command: string): CommandSplit {
  const out: CommandSplit = { parts: [] };
  new Splitter(command, out, 0).run();
  return out;
}
