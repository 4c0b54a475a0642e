// How permission rules judge a shell command, and what approving one grants. A
// command is split into the simple commands it runs: allow rules pass it only when
// every part is allowed (or when an exact rule names the whole text; `cat` printing
// a heredoc needs no rule), and a deny or ask rule that matches any part, as written
// or as the shell resolves its command word, decides for the whole. Approving a
// command for the session or for good grants its leading words, not the tool.
import { baseName, LAUNCHERS } from "../shell";
import { splitCommand, type CommandPart } from "./command_parts";
import { bestRule, isStrongerRule, matchText, type PermissionRule } from "./rule_match";

/** The tool whose rules are matched command by command. */
export const SHELL_TOOL = "bash";

/** Commands that run another command named in their arguments. */
const WRAPPER_COMMANDS: ReadonlySet<string> = new Set([...Object.keys(LAUNCHERS), "eval"]);

/** Programs that run whatever code or command they are given. */
const CODE_ENTRY_POINTS: ReadonlySet<string> = new Set([
  "python",
  "python3",
  "node",
  "deno",
  "bun",
  "ruby",
  "perl",
  "php",
  "lua",
  "bash",
  "sh",
  "zsh",
  "fish",
  "dash",
  "ksh",
  "pwsh",
  "powershell",
  "env",
  "exec",
  "eval",
  "xargs",
  "sudo",
  "nohup",
  "npx",
  "uvx",
  "bunx",
]);

/** An allow rule for shell commands so broad that it would let any code run unasked. */
export class DangerousRuleError extends Error {
  override readonly name = "DangerousRuleError";
  constructor(readonly content: string) {
    super(
      `拒绝 bash 的允许规则 "${content}":它会放行任意命令或任意代码(解释器、shell、启动器),` +
        "请改为具体命令,例如 \"npm test\" 或 \"python a.py\"",
    );
  }
}

/** Throws `DangerousRuleError` for an allow rule of the bash tool that matches any code. */
export function assertSafeRule(rule: PermissionRule): void {
  if (rule.toolName !== "bash" || rule.behavior !== "allow") return;
  const content = (rule.content ?? "").trim();
  const bare = content.replace(/\s*\*$/, "").trim();
  if (bare === "" || CODE_ENTRY_POINTS.has(bare)) throw new DangerousRuleError(content);
}

export type CommandRuleOutcome =
  | { behavior: "deny"; rule: PermissionRule }
  | { behavior: "ask" }
  /** `rules`: the rules that allowed it. */
  | { behavior: "allow"; rules: PermissionRule[] }
  /** No rule decides; `unreliable` when the text could not be split with certainty. */
  | { behavior: "none"; unreliable: boolean };

/** The texts of a part that deny and ask rules are matched against. */
function spellings(part: CommandPart): string[] {
  return [...new Set([part.text, part.words.join(" "), part.resolved])].filter((t) => t.trim() !== "");
}

/** Options that change what a runner runs: the script shell, a program given inline, a file loaded first, another folder. */
const RUN_CHANGING: ReadonlyArray<readonly [ReadonlySet<string>, RegExp]> = [
  [new Set(["npm", "npx", "pnpm", "yarn", "bun"]), /^(?:--(?:script-shell|shell|node-options|userconfig|globalconfig|prefix|dir|cwd|call|eval|require|config)|-[cC])(?:=|$)/],
  [new Set(["node", "deno", "bun", "tsx", "ts-node"]), /^(?:-[epri]|--(?:eval|print|require|import|loader|experimental-loader|inspect-brk))(?:=|$)/],
  [new Set(["make", "gmake"]), /^(?:-[fCE]|--(?:file|makefile|directory|eval))(?:=|$)|^-[a-zA-Z]*[fCE]|^[A-Za-z_][A-Za-z0-9_]*=/],
  [new Set(["cargo"]), /^(?:-Z|--(?:config|manifest-path))(?:=|$)/],
  [new Set(["python", "python3", "pytest", "ruby", "perl"]), /^(?:-[cmeE]|--rcfile|--init-file)$/],
];
const RUN_CHANGING_ANYWHERE = /^--(?:script-shell|eval|require|exec-path|rcfile|init-file)(?:=|$)/;

/** Whether the part passes an option that changes what its command runs; only an exact rule covers that. */
export function changesWhatRuns(part: CommandPart): boolean {
  const command = part.read.command;
  if (!command) return false;
  const family = RUN_CHANGING.find(([names]) => names.has(command.name))?.[1];
  return command.args.some((w) => RUN_CHANGING_ANYWHERE.test(w.value) || (family !== undefined && family.test(w.value)));
}

/** The rule that allows one part: an exact rule for its text, or a broader one when no option changes what runs. */
function allowingRule(rules: readonly PermissionRule[], toolName: string, part: CommandPart): PermissionRule | undefined {
  const rule = bestRule(rules, toolName, part.text);
  if (rule?.behavior !== "allow") return undefined;
  return (rule.matchMode ?? "exact") === "exact" || rule.content === undefined || !changesWhatRuns(part) ? rule : undefined;
}

export function matchCommandRules(rules: readonly PermissionRule[], toolName: string, command: string): CommandRuleOutcome {
  const split = splitCommand(command);
  let found: PermissionRule | undefined;
  for (const content of [command, ...split.parts.flatMap(spellings)]) {
    const rule = bestRule(rules, toolName, content);
    if (rule && (!found || isStrongerRule(rule, found))) found = rule;
  }
  if (found?.behavior === "deny") return { behavior: "deny", rule: found };
  if (found?.behavior === "ask") return { behavior: "ask" };
  const whole = command.trim();
  const named = rules.find(
    (r) => r.toolName === toolName && r.behavior === "allow" && (r.matchMode ?? "exact") === "exact" && r.content?.trim() === whole,
  );
  const unreliable = split.unreliable !== undefined;
  // Text the reader could not follow may hide a denied command: while a deny rule exists,
  // no allow rule passes it, not even one naming the whole text.
  const denies = rules.some((r) => r.toolName === toolName && r.behavior === "deny");
  if (named && !(unreliable && denies)) return { behavior: "allow", rules: [named] };
  const judged = split.parts.filter((p) => !p.inert);
  const allowing = judged.map((p) => allowingRule(rules, toolName, p));
  if (!unreliable && judged.length > 0 && allowing.every((r) => r !== undefined)) {
    return { behavior: "allow", rules: allowing };
  }
  return { behavior: "none", unreliable };
}

/** A rule that approving a command adds (allow, for the shell tool). */
export interface GrantRule {
  content: string;
  matchMode: "prefix" | "exact";
  /** The files its script runner reads, whose change since the grant asks again (see `PermissionRule.watched`). */
  watches?: string[];
}

/** The files a script runner reads to know what to run, by runner (and subcommand where it matters). */
const RUNNER_FILES: Readonly<Record<string, readonly string[]>> = {
  npm: ["package.json"],
  pnpm: ["package.json"],
  yarn: ["package.json"],
  bun: ["package.json"],
  make: ["Makefile", "makefile", "GNUmakefile"],
  gmake: ["Makefile", "makefile", "GNUmakefile"],
  just: ["justfile", "Justfile"],
  cargo: ["Cargo.toml"],
  pytest: ["pyproject.toml", "pytest.ini", "setup.cfg", "tox.ini", "conftest.py"],
  tox: ["tox.ini", "pyproject.toml"],
  poetry: ["pyproject.toml"],
  hatch: ["pyproject.toml"],
  uv: ["pyproject.toml"],
  rake: ["Rakefile"],
  composer: ["composer.json"],
  deno: ["deno.json", "deno.jsonc"],
  gradle: ["build.gradle", "build.gradle.kts"],
  mvn: ["pom.xml"],
};

/** The files the parts of a command that run scripts read (in the folder it runs in), each once. */
export function runnerFiles(command: string): string[] {
  const files = new Set<string>();
  for (const part of splitCommand(command).parts) {
    const name = part.read.command?.name;
    for (const file of (name !== undefined ? RUNNER_FILES[name] : undefined) ?? []) files.add(file);
  }
  return [...files];
}

/** The watched files of allowing rules whose digest differs from the one now, by name. */
export function changedRunnerFiles(rules: readonly PermissionRule[], now: Readonly<Record<string, string>> | undefined): string[] {
  const changed = new Set<string>();
  for (const rule of rules) {
    for (const [file, digest] of Object.entries(rule.watched ?? {})) if ((now?.[file] ?? "") !== digest) changed.add(file);
  }
  return [...changed];
}

const SUBCOMMAND = /^[a-z][a-z0-9-]*$/;

/**
 * Commands that delete, move, change modes or owners, send data out or push: a grant
 * for them is never wider than the exact text approved.
 */
const NARROW_COMMANDS: ReadonlySet<string> = new Set([
  "rm", "rmdir", "unlink", "shred", "srm", "mv", "dd", "truncate",
  "chmod", "chown", "chgrp", "chattr", "setfacl",
  "curl", "wget", "scp", "sftp", "ftp", "rsync", "rclone", "ssh", "nc", "ncat", "netcat", "socat", "telnet", "sendmail", "mail",
  "find", "sed", "awk", "gawk", "mawk", "nawk", "watch", "trap", "script", "su", "runuser",
]);
/** Subcommands that push, publish, send or delete. */
const NARROW_SUBCOMMANDS: Readonly<Record<string, ReadonlySet<string>>> = {
  git: new Set(["push", "send-email", "clean", "rm", "mv", "reset", "request-pull", "svn"]),
  npm: new Set(["publish", "unpublish", "deprecate", "owner", "access", "exec", "x"]),
  pnpm: new Set(["publish", "exec", "dlx"]),
  yarn: new Set(["publish", "npm", "dlx", "exec"]),
  cargo: new Set(["publish", "yank", "owner"]),
  docker: new Set(["push", "login", "rm", "rmi", "exec", "run"]),
  gh: new Set(["release", "repo", "pr", "gist", "api"]),
  gem: new Set(["push", "yank"]),
};

function isSafeGrant(content: string, matchMode: GrantRule["matchMode"]): boolean {
  try {
    assertSafeRule({ toolName: SHELL_TOOL, content, matchMode, behavior: "allow", source: "user" });
    return true;
  } catch {
    return false;
  }
}

/** Whether a prefix of the part's leading words would say what runs, or only the exact text does. */
function needsExactGrant(part: CommandPart): boolean {
  const command = part.read.command;
  if (!command || command.launchers.length > 0 || command.assignments.length > 0 || part.read.carried) return true;
  if (part.read.redirects.length > 0) return true;
  if (NARROW_COMMANDS.has(command.name) || WRAPPER_COMMANDS.has(command.name)) return true;
  const sub = command.args[0]?.value;
  if (sub !== undefined && NARROW_SUBCOMMANDS[command.name]?.has(sub)) return true;
  return changesWhatRuns(part);
}

/** The command's leading words without its arguments ("npm test -- --watch" → prefix "npm test"), or its exact text. */
function grantFor(part: CommandPart): GrantRule | undefined {
  const rule = widestGrant(part);
  const watches = RUNNER_FILES[part.read.command?.name ?? ""];
  return rule && watches ? { ...rule, watches: [...watches] } : rule;
}

function widestGrant(part: CommandPart): GrantRule | undefined {
  const exact: GrantRule | undefined = isSafeGrant(part.text, "exact") ? { content: part.text, matchMode: "exact" } : undefined;
  const [first, second] = part.words;
  if (first === undefined || part.words.length < 2 || needsExactGrant(part)) return exact;
  const words = [first];
  const takesScript = CODE_ENTRY_POINTS.has(baseName(first));
  if (second !== undefined && (takesScript ? !second.startsWith("-") : SUBCOMMAND.test(second))) words.push(second);
  // An interpreter's prefix names what runs only with its script.
  if (takesScript && words.length < 2) return exact;
  const prefix = words.join(" ");
  if (!matchText(prefix, "prefix", part.text) || !isSafeGrant(prefix, "prefix")) return exact;
  return { content: prefix, matchMode: "prefix" };
}

/**
 * The rules that approving this command for the session or for good adds: one per
 * part; the exact text when it cannot be split reliably; none when some part may
 * only be allowed once (an interpreter or shell on its own).
 */
export function commandGrant(command: string): GrantRule[] {
  const whole = command.trim();
  const split = splitCommand(whole);
  if (split.unreliable !== undefined || split.parts.length === 0) {
    return whole !== "" && isSafeGrant(whole, "exact") ? [{ content: whole, matchMode: "exact" }] : [];
  }
  const rules: GrantRule[] = [];
  for (const part of split.parts) {
    if (part.inert) continue;
    const rule = grantFor(part);
    if (!rule) return [];
    if (!rules.some((r) => r.content === rule.content && r.matchMode === rule.matchMode)) rules.push(rule);
  }
  if (rules.length === 0 && isSafeGrant(whole, "exact")) rules.push({ content: whole, matchMode: "exact" });
  return rules;
}
