// Static analysis of a shell command before it runs. A hard block, and a shape that hides
// what a command does (substitutions, obfuscated flags, quote tricks, Zsh builtins …), is
// refused with the first finding; line breaks and redirections leave the question to the
// user; everything else passes to the rules. The pattern checks are a second opinion
// over the text beside the shell reader, whose parts the hard blocks judge; the shell
// texts carried in arguments (`bash -c`, `eval`, `trap` …) are checked like the command.
// They follow bash and Zsh syntax and run the same on every platform. Pure and synchronous.
import { hasUnescapedChar, splitQuoteViews, stripSafeRedirections } from "./preparation";
import { assignmentOf, baseName, programOf, readShell, type ShellRead, type Word } from "../../engine/shell";
import { findHardBlock, type ProtectedPlaces } from "./hard_blocks";

export interface SafetyVerdict {
  /**
   * "refuse": never run, in every permission mode; "ask": the user decides, whatever the
   * rules say; "passthrough": the rules and the mode decide; "allow": a check vouches for it.
   */
  behavior: "refuse" | "ask" | "passthrough" | "allow";
  /** What the user and the model read. */
  message: string;
  /** The check's own text, when a pattern check decided. */
  finding?: string;
  decisionReason?: { type: "other"; reason: string };
}

/** What one check found: a shape it refuses (its message), a pass, or a vouching. */
type Finding = { behavior: "refuses" | "passthrough" | "allow"; message: string; decisionReason?: { type: "other"; reason: string } };

export interface SafetyContext {
  /** The command as the shell reader read it. */
  read: ShellRead;
  originalCommand: string;
  baseCommand: string;
  unquotedContent: string;
  fullyUnquotedContent: string;
  fullyUnquotedPreStrip: string;
  unquotedKeepQuoteChars: string;
}

const finding = (message: string): Finding => ({ behavior: "refuses", message });
const pass = (message: string): Finding => ({ behavior: "passthrough", message });
const allow = (reason: string): Finding => ({
  behavior: "allow",
  message: reason,
  decisionReason: { type: "other", reason },
});
/** The refusal of a shape that hides what a command does: one Chinese sentence, then the check's own text. */
export const SHAPE_REFUSAL = (finding: string) =>
  `拒绝执行：命令的写法可能让检查看到的与 bash 实际执行的不同，任何权限模式下都不会执行；请拆成更简单的命令，或用 write_file 写成脚本文件再执行。（${finding}）`;
const refuse = (message: string): SafetyVerdict => ({ behavior: "refuse", message: SHAPE_REFUSAL(message), finding: message });
const refuseBlock = (message: string): SafetyVerdict => ({ behavior: "refuse", message });
const askUser = (message: string): SafetyVerdict => ({ behavior: "ask", message, finding: message });

// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;
const UNICODE_SPACES = /[\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF]/;

export const ZSH_BUILTINS: ReadonlySet<string> = new Set([
  "zmodload",
  "emulate",
  "sysopen",
  "sysread",
  "syswrite",
  "sysseek",
  "zpty",
  "ztcp",
  "zsocket",
  "mapfile",
  "zf_rm",
  "zf_mv",
  "zf_ln",
  "zf_chmod",
  "zf_chown",
  "zf_mkdir",
  "zf_rmdir",
  "zf_chgrp",
]);

const COMMAND_PREFIXES: ReadonlySet<string> = new Set(["command", "builtin", "noglob", "nocorrect"]);

const SUBSTITUTION_PATTERNS: ReadonlyArray<readonly [RegExp, string]> = [
  [/<\(/, "process substitution <()"],
  [/>\(/, "process substitution >()"],
  [/=\(/, "Zsh process substitution =()"],
  [/(?:^|[\s;&|])=[a-zA-Z_]/, "Zsh equals expansion (=cmd)"],
  [/\$\(/, "$() command substitution"],
  [/\$\{/, "${} parameter substitution"],
  [/\$\[/, "$[] legacy arithmetic expansion"],
  [/~\[/, "Zsh-style parameter expansion"],
  [/\(e:/, "Zsh-style glob qualifiers"],
  [/\(\+/, "Zsh glob qualifier with command execution"],
  [/\}\s*always\s*\{/, "Zsh always block (try/always construct)"],
  [/<#/, "PowerShell comment syntax"],
];

const TOKENIZER = "the shell reader";
export const CARRIAGE_RETURN_MESSAGE = `Command contains carriage return (\\r) which ${TOKENIZER} and bash tokenize differently`;
export const MID_WORD_HASH_MESSAGE = `Command contains mid-word # which is parsed differently by ${TOKENIZER} vs bash`;
const QUOTED_FLAG_MESSAGE = "Command contains quoted characters in flag names";

/** How deep the texts carried in arguments (`bash -c '… eval …'`) are checked. */
const MAX_CARRIED_DEPTH = 8;

export function checkBashSafety(command: string, places: ProtectedPlaces = {}, depth = 0): SafetyVerdict {
  const read = readShell(command);
  const processed = withoutQuotedHeredocs(command, read);
  const block = findHardBlock(read, processed, places);
  if (block) return block.kind === "deny" ? refuseBlock(block.message) : refuse(block.message);
  if (CONTROL_CHARS.test(command)) {
    return refuse("Command contains non-printable control characters that could be used to bypass security checks");
  }
  if (hasSingleQuotedBackslash(command)) {
    return refuse("Command contains single-quoted backslash pattern that could bypass security checks");
  }
  const ctx = buildContext(command, read, processed);

  for (const check of EARLY_CHECKS) {
    const v = check(ctx);
    if (v.behavior === "allow") return { behavior: "passthrough", message: v.message };
    if (v.behavior === "refuses") return refuse(v.message);
  }

  let soft: SafetyVerdict | null = null;
  for (const [check, isSoft] of MAIN_CHAIN) {
    const v = check(ctx);
    if (v.behavior !== "refuses") continue;
    if (!isSoft) return refuse(v.message);
    soft ??= askUser(v.message);
  }
  // A text carried in an argument runs as a command of its own: it is held to the same checks.
  if (depth < MAX_CARRIED_DEPTH) {
    for (const { text } of read.carried) {
      const inner = checkBashSafety(text, places, depth + 1);
      if (inner.behavior === "refuse") return inner;
      if (inner.behavior === "ask") soft ??= inner;
    }
  }
  return soft ?? { behavior: "passthrough", message: "Command passed all security checks" };
}

/**
 * The command with the heredocs whose delimiter is quoted cut out: the operator becomes a
 * placeholder and the body goes with its terminator line. Their text is never expanded, so
 * the pattern checks need not see it; where a shell reads it, it is checked as a command.
 */
export function withoutQuotedHeredocs(command: string, read: ShellRead = readShell(command)): string {
  const cuts = read.heredocSpans
    .filter((h) => h.quoted)
    .flatMap((h) => [
      { ...h.operator, by: HEREDOC_PLACEHOLDER },
      { ...h.body, by: "" },
    ])
    .sort((a, b) => a.start - b.start);
  let out = "";
  let at = 0;
  for (const cut of cuts) {
    if (cut.start < at) return command;
    out += command.slice(at, cut.start) + cut.by;
    at = cut.end;
  }
  return out + command.slice(at);
}

const HEREDOC_PLACEHOLDER = "__HEREDOC__";

export function buildContext(command: string, read: ShellRead = readShell(command), processed = withoutQuotedHeredocs(command, read)): SafetyContext {
  const blank = command.indexOf(" ");
  const baseCommand = blank < 0 ? command : command.slice(0, blank);
  const views = splitQuoteViews(processed, read.parts.some((p) => p.command?.name === "jq"));
  return {
    read,
    originalCommand: command,
    baseCommand,
    unquotedContent: views.withDoubleQuotes,
    fullyUnquotedContent: stripSafeRedirections(views.fullyUnquoted),
    fullyUnquotedPreStrip: views.fullyUnquoted,
    unquotedKeepQuoteChars: views.unquotedKeepQuoteChars,
  };
}

// --- walks over the command -------------------------------------------------------

/** A single-quoted string closed right after backslashes that would hide its end. */
function hasSingleQuotedBackslash(command: string): boolean {
  let inSingle = false;
  let inDouble = false;
  for (let i = 0; i < command.length; i++) {
    const c = command[i];
    if (c === "\\" && !inSingle) {
      i++;
    } else if (c === '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c === "'" && !inDouble) {
      if (inSingle) {
        let run = 0;
        for (let j = i - 1; j >= 0 && command[j] === "\\"; j--) run++;
        if (run % 2 === 1) return true;
        if (run > 0 && command.indexOf("'", i + 1) >= 0) return true;
      }
      inSingle = !inSingle;
    }
  }
  return false;
}

/** Every word the reader read, redirection targets included. */
function wordsOf(read: ShellRead): Word[] {
  const words = read.tokens.flatMap((t) => (t.kind === "word" ? [t.word] : []));
  for (const part of read.parts) for (const r of part.redirects) if (r.target) words.push(r.target);
  return words;
}

/** Whether a character of `targets` stands escaped by a backslash outside quotes in some word. */
function hasEscapeBefore(read: ShellRead, targets: string): boolean {
  return wordsOf(read).some((w) => w.segments.some((seg) => seg.quoting === "escape" && [...seg.text].some((c) => targets.includes(c))));
}

// --- early checks -----------------------------------------------------------------

function checkEmptyCommand(ctx: SafetyContext): Finding {
  return ctx.originalCommand.trim() === "" ? allow("Empty command is safe") : pass("Command is not empty");
}

function checkIncompleteCommand(ctx: SafetyContext): Finding {
  const cmd = ctx.originalCommand;
  if (/^\s*\t/.test(cmd)) return finding("Command appears to be an incomplete fragment (starts with tab)");
  if (cmd.trim().startsWith("-")) return finding("Command appears to be an incomplete fragment (starts with flags)");
  if (/^\s*(&&|\|\||;|>>?|<)/.test(cmd)) return finding("Command appears to be a continuation line (starts with operator)");
  return pass("Command appears complete");
}

/** A "$(" followed on the same line by "<<". */
function hasHeredocInSubstitution(command: string): boolean {
  let lineStart = 0;
  while (lineStart <= command.length) {
    let lineEnd = command.indexOf("\n", lineStart);
    if (lineEnd < 0) lineEnd = command.length;
    const open = command.indexOf("$(", lineStart);
    if (open < 0) return false;
    if (open < lineEnd) {
      const heredoc = command.indexOf("<<", open + 2);
      if (heredoc >= 0 && heredoc < lineEnd) return true;
      lineStart = lineEnd + 1;
    } else {
      lineStart = command.lastIndexOf("\n", open) + 1;
    }
  }
  return false;
}

function checkHeredocSubstitution(ctx: SafetyContext): Finding {
  if (!hasHeredocInSubstitution(ctx.originalCommand)) return pass("No heredoc in substitution");
  if (isSafeHeredocSubstitution(ctx.originalCommand)) {
    return allow("Safe command substitution: cat with quoted/escaped heredoc delimiter");
  }
  return pass("Command substitution needs validation");
}

const CAT_HEREDOC = /\$\(cat[ \t]*<<(-?)[ \t]*(?:'+([A-Za-z_]\w*)'+|\\([A-Za-z_]\w*))/g;
const CLOSING_PAREN = /^[ \t]*\)/;
const DELIMITER_RUN_ON = /^[}`|&;(<>]/;

/** End (just past ")") of one "$(cat <<'WORD' … WORD)" substitution, or -1. */
function catHeredocEnd(command: string, m: RegExpMatchArray): number {
  const dashed = m[1] === "-";
  const word = (m[2] ?? m[3])!;
  const afterMatch = m.index! + m[0].length;
  const lineEnd = command.indexOf("\n", afterMatch);
  if (lineEnd < 0 || !/^[ \t]*$/.test(command.slice(afterMatch, lineEnd))) return -1;
  let p = lineEnd + 1;
  while (p <= command.length) {
    let e = command.indexOf("\n", p);
    if (e < 0) e = command.length;
    const raw = command.slice(p, e);
    const line = dashed ? raw.replace(/^\t+/, "") : raw;
    const lineStart = p + (raw.length - line.length);
    if (line === word) {
      if (e >= command.length) return -1;
      const nextEnd = command.indexOf("\n", e + 1);
      const next = command.slice(e + 1, nextEnd < 0 ? command.length : nextEnd);
      const paren = CLOSING_PAREN.exec(next);
      return paren ? e + 1 + paren[0].length : -1;
    }
    if (line.startsWith(word)) {
      const rest = line.slice(word.length);
      const paren = CLOSING_PAREN.exec(rest);
      if (paren) return lineStart + word.length + paren[0].length;
      if (DELIMITER_RUN_ON.test(rest)) return -1;
    }
    if (e >= command.length) return -1;
    p = e + 1;
  }
  return -1;
}

/**
 * Whether every "$(" … "<<" of the command is a `cat` of a heredoc whose delimiter is
 * quoted or escaped (its body is never expanded), and what is left around them is a
 * plain, safe command.
 */
export function isSafeHeredocSubstitution(command: string): boolean {
  if (!hasHeredocInSubstitution(command)) return false;
  const spans: Array<{ start: number; end: number }> = [];
  for (const m of command.matchAll(CAT_HEREDOC)) {
    // One substitution starting inside another's: not a shape this test vouches for.
    if (spans.length > 0 && m.index < spans[spans.length - 1]!.end) return false;
    const end = catHeredocEnd(command, m);
    if (end < 0) return false;
    spans.push({ start: m.index, end });
  }
  if (spans.length === 0) return false;
  let remainder = "";
  let at = 0;
  for (const span of spans) {
    remainder += command.slice(at, span.start);
    at = span.end;
  }
  remainder += command.slice(at);
  if (remainder.trim() !== "" && command.slice(0, spans[0]!.start).trim() === "") return false;
  if (!/^[a-zA-Z0-9 \t"'.\-/_@=,:+~]*$/.test(remainder)) return false;
  let before = "";
  at = 0;
  for (const span of spans) {
    before += command.slice(at, span.start);
    if (!isArgumentPosition(before)) return false;
    before += "x";
    at = span.end;
  }
  return checkBashSafety(remainder).behavior === "passthrough";
}

/**
 * Whether a substitution that follows `before` (plain words and quotes, no operators) is an
 * argument of a command: not the command word itself (alone, after assignments, or glued to
 * a word in that place) and not an argument of a command that runs its arguments.
 */
function isArgumentPosition(before: string): boolean {
  const words = readShell(before + "\u0001").tokens.flatMap((t) => (t.kind === "word" ? [t.word] : []));
  // The last word holds the marker: the text the substitution is glued to.
  const glued = words.pop();
  if (glued && assignmentOf(glued) !== null) return true;
  let first = 0;
  while (first < words.length && assignmentOf(words[first]!) !== null) first++;
  if (first >= words.length) return false;
  return programOf(baseName(words[first]!.value)).runsAnything !== true;
}

export function checkGitCommit(ctx: SafetyContext): Finding {
  const cmd = ctx.originalCommand;
  if (ctx.baseCommand !== "git" || !/^git\s+commit\s+/.test(cmd)) return pass("Not a git commit");
  if (cmd.includes("\\")) return pass("Git commit contains backslash, needs full validation");
  const m = /^git[ \t]+commit[ \t]+[^;&|`$<>()\n\r]*?-m[ \t]+(["'])([\s\S]*?)\1(.*)$/.exec(cmd);
  if (!m) return pass("Git commit needs validation");
  const [, quote, message, remainder] = m as unknown as [string, string, string, string];
  if (quote === '"' && /\$\(|`|\$\{/.test(message)) return finding("Git commit message contains command substitution patterns");
  if (/[;|&()`]|\$\(|\$\{/.test(remainder)) return pass("Git commit remainder contains shell metacharacters");
  if (readShell(remainder).parts.some((p) => p.redirects.length > 0)) return pass("Git commit remainder contains unquoted redirect operator");
  if (message.startsWith("-")) return finding(QUOTED_FLAG_MESSAGE);
  return allow("Git commit with simple quoted message is allowed");
}

const EARLY_CHECKS: ReadonlyArray<(ctx: SafetyContext) => Finding> = [
  checkEmptyCommand,
  checkIncompleteCommand,
  checkHeredocSubstitution,
  checkGitCommit,
];

// --- main chain -------------------------------------------------------------------

/** Every `jq` the command runs, past assignments and launchers: its program and its flags. */
function checkJq(ctx: SafetyContext): Finding {
  const runs = ctx.read.parts.flatMap((p) => (p.command?.name === "jq" ? [p.command.args.map((w) => w.value)] : []));
  if (runs.length === 0) return pass("Not jq");
  for (const args of runs) {
    if (args.some((a) => /\bsystem\s*\(/.test(a))) return finding("jq command contains system() function which executes arbitrary commands");
    if (args.some((a) => /^(?:-f|--from-file|--rawfile|--slurpfile|-L|--library-path)(?:=|$)|^-L./.test(a))) {
      return finding("jq command contains dangerous flags that could execute code or read arbitrary files");
    }
  }
  return pass("jq command is safe");
}

const OBFUSCATION_PATTERNS: ReadonlyArray<readonly [RegExp, string]> = [
  [/\$'[^']*'/, "Command contains ANSI-C quoting which can hide characters"],
  [/\$"[^"]*"/, "Command contains locale quoting which can hide characters"],
  [/\$['"]{2}\s*-/, "Command contains empty special quotes before dash (potential bypass)"],
  [/(?:^|\s)(?:''|"")+\s*-/, "Command contains empty quotes before dash (potential bypass)"],
  [/(?:""|'')+['"]-/, "Command contains empty quote pair adjacent to quoted dash (potential flag obfuscation)"],
  [/(?:^|\s)['"]{3,}/, "Command contains consecutive quote characters at word start (potential obfuscation)"],
];

const FLAG_START = /^-+[a-zA-Z0-9$`]/;
const HYPHENS = /^-+$/;
const AFTER_HYPHENS = /[a-zA-Z0-9\\${`-]/;
const isQuoteChar = (c: string | undefined) => c === "'" || c === '"' || c === "`";

/**
 * After an empty or hyphen-only quoted word directly followed by another quote: whether
 * the quoted pieces that follow glue into a flag.
 */
function continuesIntoFlag(cmd: string, from: number, quoted: string): boolean {
  let acc = quoted;
  let p = from;
  while (p < cmd.length && isQuoteChar(cmd[p])) {
    const q = cmd[p]!;
    const close = cmd.indexOf(q, p + 1);
    const piece = close < 0 ? cmd.slice(p + 1) : cmd.slice(p + 1, close);
    const before = acc;
    acc += piece;
    if (FLAG_START.test(acc)) return true;
    if (HYPHENS.test(before) && /[a-zA-Z0-9$`]/.test(piece)) return true;
    if (close < 0) return false;
    p = close + 1;
  }
  const next = cmd[p];
  if (next !== undefined && AFTER_HYPHENS.test(next)) {
    if (acc === "" || HYPHENS.test(acc)) {
      if (next === "-") return true;
      if (acc !== "" && /[a-zA-Z0-9\\${`]/.test(next)) return true;
    }
    return acc.startsWith("-");
  }
  return false;
}

export function checkObfuscatedFlags(ctx: SafetyContext): Finding {
  const cmd = ctx.originalCommand;
  if (ctx.baseCommand === "echo" && !/[|&;]/.test(cmd)) return pass("echo command is safe and has no dangerous flags");
  for (const [pattern, message] of OBFUSCATION_PATTERNS) if (pattern.test(cmd)) return finding(message);

  let inSingle = false;
  let inDouble = false;
  let escaped = false;
  for (let i = 0; i < cmd.length - 1; i++) {
    const c = cmd[i]!;
    const next = cmd[i + 1]!;
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c === "\\" && !inSingle) {
      escaped = true;
      continue;
    }
    if (c === "'" && !inDouble) {
      inSingle = !inSingle;
      continue;
    }
    if (c === '"' && !inSingle) {
      inDouble = !inDouble;
      continue;
    }
    if (inSingle || inDouble || !/\s/.test(c)) continue;

    if (isQuoteChar(next)) {
      const close = cmd.indexOf(next, i + 2);
      if (close < 0) continue;
      const quoted = cmd.slice(i + 2, close);
      const after = cmd[close + 1];
      if (FLAG_START.test(quoted)) return finding(QUOTED_FLAG_MESSAGE);
      if (HYPHENS.test(quoted) && after !== undefined && AFTER_HYPHENS.test(after)) return finding(QUOTED_FLAG_MESSAGE);
      if ((quoted === "" || HYPHENS.test(quoted)) && isQuoteChar(after) && continuesIntoFlag(cmd, close + 1, quoted)) {
        return finding(QUOTED_FLAG_MESSAGE);
      }
    } else if (next === "-") {
      let word = "";
      for (let j = i + 1; j < cmd.length; j++) {
        const ch = cmd[j]!;
        if (/\s/.test(ch) || ch === "=") break;
        if (ch === "'" || ch === '"') {
          if (ctx.baseCommand === "cut" && word === "-d") break;
          const following = cmd[j + 1];
          if (following !== undefined && !/[a-zA-Z0-9_'"-]/.test(following)) break;
        }
        word += ch;
      }
      if (/['"]/.test(word)) return finding(QUOTED_FLAG_MESSAGE);
    }
  }
  if (/\s['"`]-/.test(ctx.fullyUnquotedContent) || /['"`]{2}-/.test(ctx.fullyUnquotedContent)) {
    return finding(QUOTED_FLAG_MESSAGE);
  }
  return pass("No obfuscated flags detected");
}

const QUOTED_METACHARACTERS: readonly RegExp[] = [
  /(?:^|\s)["'][^"']*[;&][^"']*["'](?:\s|$)/,
  /-name\s+["'][^"']*[;|&][^"']*["']/,
  /-path\s+["'][^"']*[;|&][^"']*["']/,
  /-iname\s+["'][^"']*[;|&][^"']*["']/,
  /-regex\s+["'][^"']*[;&][^"']*["']/,
];

function checkQuotedMetacharacters(ctx: SafetyContext): Finding {
  return QUOTED_METACHARACTERS.some((p) => p.test(ctx.unquotedContent))
    ? finding("Command contains shell metacharacters (;, |, or &) in arguments")
    : pass("No metacharacters");
}

function checkVariableContexts(ctx: SafetyContext): Finding {
  const t = ctx.fullyUnquotedContent;
  return /[<>|]\s*\$[A-Za-z_]/.test(t) || /\$[A-Za-z_][A-Za-z0-9_]*\s*[|<>]/.test(t)
    ? finding("Command contains variables in dangerous contexts (redirections or pipes)")
    : pass("No dangerous variables");
}

function checkCommentQuotes(ctx: SafetyContext): Finding {
  return ctx.read.comments.some((c) => /['"]/.test(c))
    ? finding("Command contains quote characters inside a # comment which can desync quote tracking")
    : pass("No comment quote desync");
}

/** A quoted piece of a word that runs over a line end into a line that begins with `#`. */
function checkQuotedNewlineHash(ctx: SafetyContext): Finding {
  const hides = wordsOf(ctx.read).some((w) =>
    w.segments.some((seg) => (seg.quoting === "single" || seg.quoting === "double") && seg.text.split("\n").slice(1).some((line) => line.trim().startsWith("#"))),
  );
  return hides
    ? finding(
        "Command contains a quoted newline followed by a #-prefixed line, which can hide arguments from line-based permission checks",
      )
    : pass("No quoted newline-hash pattern");
}

/** A carriage return outside quotes or inside single quotes (inside double quotes it is data). */
function checkCarriageReturn(ctx: SafetyContext): Finding {
  if (!ctx.originalCommand.includes("\r")) return pass("No carriage return");
  const singleQuoted = wordsOf(ctx.read).some((w) => w.segments.some((seg) => seg.quoting === "single" && seg.text.includes("\r")));
  return ctx.read.oddities.bareCarriageReturn || singleQuoted ? finding(CARRIAGE_RETURN_MESSAGE) : pass("CR only inside double quotes");
}

function checkNewlines(ctx: SafetyContext): Finding {
  const t = ctx.fullyUnquotedPreStrip;
  if (!/[\n\r]/.test(t)) return pass("No newlines");
  // A line break (not right after white space and a backslash) with more text after it.
  const lastText = t.search(/\S\s*$/);
  const separates = [...t.matchAll(/(?<![\s]\\)[\n\r]/g)].some((m) => m.index < lastText);
  return separates
    ? finding("Command contains newlines that could separate multiple commands")
    : pass("Newlines appear to be within data");
}

function checkIfs(ctx: SafetyContext): Finding {
  return /\$IFS|\$\{[^}]*IFS/.test(ctx.originalCommand)
    ? finding("Command contains IFS variable usage which could bypass security validation")
    : pass("No IFS injection detected");
}

function checkProcEnviron(ctx: SafetyContext): Finding {
  return /\/proc\/.*\/environ/.test(ctx.originalCommand)
    ? finding("Command accesses /proc/*/environ which could expose sensitive environment variables")
    : pass("No /proc/environ access detected");
}

function checkSubstitutions(ctx: SafetyContext): Finding {
  const t = ctx.unquotedContent;
  if (hasUnescapedChar(t, "`")) return finding("Command contains backticks (`) for command substitution");
  for (const [pattern, text] of SUBSTITUTION_PATTERNS) if (pattern.test(t)) return finding("Command contains " + text);
  return pass("No dangerous patterns");
}

function checkRedirections(ctx: SafetyContext): Finding {
  const t = ctx.fullyUnquotedContent;
  if (t.includes("<")) return finding("Command contains input redirection (<) which could read sensitive files");
  if (t.includes(">")) return finding("Command contains output redirection (>) which could write to arbitrary files");
  return pass("No redirections");
}

function checkEscapedWhitespace(ctx: SafetyContext): Finding {
  return hasEscapeBefore(ctx.read, " \t")
    ? finding("Command contains backslash-escaped whitespace that could alter command parsing")
    : pass("No backslash-escaped whitespace");
}

function checkEscapedOperators(ctx: SafetyContext): Finding {
  return hasEscapeBefore(ctx.read, ";|&<>")
    ? finding("Command contains a backslash before a shell operator (;, |, &, <, >) which can hide command structure")
    : pass("No backslash-escaped operators");
}

function checkUnicodeWhitespace(ctx: SafetyContext): Finding {
  return UNICODE_SPACES.test(ctx.originalCommand)
    ? finding("Command contains Unicode whitespace characters that could cause parsing inconsistencies")
    : pass("No Unicode whitespace");
}

const MID_WORD_HASH = /\S(?<!\$\{)#/;

function checkMidWordHash(ctx: SafetyContext): Finding {
  const t = ctx.unquotedKeepQuoteChars;
  // A line continuation (odd run of backslashes before a line end) joins the lines.
  const joined = t.replace(/(?<!\\)(\\+)\n/g, (all, run: string) => (run.length % 2 === 1 ? run.slice(1) : all));
  return MID_WORD_HASH.test(t) || MID_WORD_HASH.test(joined) ? finding(MID_WORD_HASH_MESSAGE) : pass("No mid-word hash");
}

function checkBraceExpansion(ctx: SafetyContext): Finding {
  const t = ctx.fullyUnquotedPreStrip;
  // The braces that count (not escaped), in one pass.
  const braces: number[] = [];
  let run = 0;
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if ((c === "{" || c === "}") && run % 2 === 0) braces.push(i);
    run = c === "\\" ? run + 1 : 0;
  }
  const opens = braces.filter((i) => t[i] === "{");
  const closes = braces.length - opens.length;
  if (opens.length === 0) return pass("No brace expansion detected");
  if (closes > opens.length) {
    return finding("Command has excess closing braces after quote stripping, indicating possible brace expansion obfuscation");
  }
  if (/['"][{}]['"]/.test(ctx.originalCommand)) {
    return finding("Command contains quoted brace character inside brace context (potential brace expansion obfuscation)");
  }
  // Each "{" with its partner; a "," or ".." at the pair's own level makes it an expansion.
  // One walk with a stack of the open pairs, each knowing whether it saw one.
  const open: { expands: boolean }[] = [];
  for (let i = 0, b = 0; i < t.length; i++) {
    const c = t[i];
    if (b < braces.length && braces[b] === i) {
      b++;
      if (c === "{") {
        open.push({ expands: false });
      } else if (open.pop()?.expands) {
        return finding("Command contains brace expansion that could alter command parsing");
      }
    } else if (open.length > 0 && (c === "," || (c === "." && t[i + 1] === "."))) {
      open[open.length - 1]!.expands = true;
    }
  }
  return pass("No brace expansion detected");
}

/** Every command the parts run, past assignments and the precommand words: a Zsh builtin, or `fc -e`. */
function checkZshCommands(ctx: SafetyContext): Finding {
  for (const part of ctx.read.parts) {
    const name = part.command?.name ?? part.words.find((w) => assignmentOf(w) === null && !COMMAND_PREFIXES.has(w.value))?.value ?? "";
    if (ZSH_BUILTINS.has(name)) return finding(`Command uses Zsh-specific '${name}' which can bypass security checks`);
    if (name === "fc" && part.command?.args.some((w) => /^-\S*e/.test(w.value))) {
      return finding("Command uses 'fc -e' which can execute arbitrary commands via editor");
    }
  }
  return pass("No Zsh dangerous commands");
}

const SEPARATORS: ReadonlySet<string> = new Set([";", "&&", "||"]);

/** Unbalanced quotes in the command, or a word whose brackets or quotes do not pair up. */
export function hasMalformedTokens(read: ShellRead): boolean {
  if (read.oddities.unclosedQuote) return true;
  const count = (word: string, re: RegExp) => (word.match(re) ?? []).length;
  for (const token of wordsOf(read).map((w) => w.value)) {
    if (count(token, /\{/g) !== count(token, /\}/g)) return true;
    if (count(token, /\(/g) !== count(token, /\)/g)) return true;
    if (count(token, /\[/g) !== count(token, /\]/g)) return true;
    if (count(token, /(?<!\\)"/g) % 2 === 1) return true;
    if (count(token, /(?<!\\)'/g) % 2 === 1) return true;
  }
  return false;
}

function checkSeparatorSyntax(ctx: SafetyContext): Finding {
  if (!ctx.read.tokens.some((t) => t.kind === "op" && SEPARATORS.has(t.op))) return pass("No command separators");
  return hasMalformedTokens(ctx.read)
    ? finding("Command contains ambiguous syntax with command separators that could be misinterpreted")
    : pass("No malformed token injection detected");
}

/** The checks in order; true marks the two soft ones, whose finding does not end the chain. */
const MAIN_CHAIN: ReadonlyArray<readonly [(ctx: SafetyContext) => Finding, boolean]> = [
  [checkJq, false],
  [checkObfuscatedFlags, false],
  [checkQuotedMetacharacters, false],
  [checkVariableContexts, false],
  [checkCommentQuotes, false],
  [checkQuotedNewlineHash, false],
  [checkCarriageReturn, false],
  [checkNewlines, true],
  [checkIfs, false],
  [checkProcEnviron, false],
  [checkSubstitutions, false],
  [checkRedirections, true],
  [checkEscapedWhitespace, false],
  [checkEscapedOperators, false],
  [checkUnicodeWhitespace, false],
  [checkMidWordHash, false],
  [checkBraceExpansion, false],
  [checkZshCommands, false],
  [checkSeparatorSyntax, false],
];
