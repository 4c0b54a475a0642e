// How permission rules judge a shell command, and what approving one grants. A
// command is split into the simple commands it runs. A deny or ask rule that matches
// any part, as written or as the shell resolves its command word, decides for the whole.
// Allow rules are an allow-list of what may run: a part passes under a prefix or wildcard
// rule only when every program it starts runs nothing else (the table of programs, risky
// options checked) or is the very program the rule names; an exact rule passes the text it
// names. Where a deny rule exists, a tool-wide trust passes only commands whose every part
// runs nothing else or is allowed so; anything the reader cannot follow asks. Approving a
// command for the session or for good grants its leading words, not the tool.
import { baseName, commandWords, programOf, riskOf, runsNothingElse } from "../shell";
import { splitCommand, type CommandPart } from "./command_parts";
import { bestRule, isStrongerRule, matchText, type PermissionRule } from "./rule_match";

/** The tool whose rules are matched command by command. */
export const SHELL_TOOL = "bash";

/** Runs any code or command it is handed (a shell, an interpreter, a launcher): a rule for it alone allows everything. */
const runsAnything = (name: string) => programOf(name).runsAnything === true;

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
  if (bare === "" || runsAnything(bare)) throw new DangerousRuleError(content);
}

export type CommandRuleOutcome =
  | { behavior: "deny"; rule: PermissionRule }
  | { behavior: "ask" }
  /** `rules`: the rules that allowed it. */
  | { behavior: "allow"; rules: PermissionRule[] }
  /**
   * No rule decides; `unreliable` when the text could not be split with certainty;
   * `runsNothingElse` when it was, and every part runs nothing else or an allow rule passes it.
   */
  | { behavior: "none"; unreliable: boolean; runsNothingElse: boolean };

/** The texts of a part that deny and ask rules are matched against. */
function spellings(part: CommandPart): string[] {
  return [...new Set([part.text, part.words.join(" "), part.resolved])].filter((t) => t.trim() !== "");
}

/** Options that change what any runner runs. */
const RUN_CHANGING_ANYWHERE = /^--(?:script-shell|eval|require|exec-path|rcfile|init-file)(?:=|$)/;

/** Whether the part passes an option that changes what its command runs; only an exact rule covers that. */
export function changesWhatRuns(part: CommandPart): boolean {
  const command = part.read.command;
  if (!command) return false;
  const own = programOf(command.name).changesRun;
  return command.args.some((w) => RUN_CHANGING_ANYWHERE.test(w.value) || (own !== undefined && own.test(w.value)));
}

/** Whether a shell part only runs the literal text it carries, which is judged part by part. */
function onlyRunsCarriedText(part: CommandPart): boolean {
  const command = part.read.command;
  if (!command || programOf(command.name).kind !== "shell" || part.read.carries !== true) return false;
  // An interactive shell reads its start-up files too.
  return !command.args.some((w) => /^-[A-Za-z]*i/.test(w.value));
}

/**
 * Whether every program the part starts runs nothing else: an inert program without a risky
 * argument (past launchers), `command -v`, or a shell whose literal text is judged on its own.
 * Assignments may change what a program does (`GIT_PAGER=…`, `PATH=…`): they never count.
 */
export function partRunsNothingElse(part: CommandPart): boolean {
  const command = part.read.command;
  if (command === null) return part.read.words.length === 0;
  if (command === undefined || command.assignments.length > 0) return false;
  if (onlyRunsCarriedText(part)) return true;
  if (programOf(command.name).launcher?.queries?.includes(command.args[0]?.value ?? "")) return true;
  return runsNothingElse(command.name, command.args);
}

/**
 * Whether an inert program's arguments do nothing beyond what the leading words name: no
 * risky argument, or only the one those words are (`git commit` under a rule "git commit").
 */
function noRiskBeyond(part: CommandPart, named: readonly string[]): boolean {
  const command = part.read.command;
  if (!command) return false;
  const risk = riskOf(command.name, command.args);
  return risk === undefined || risk === named.join(" ");
}

/**
 * Whether a broad rule names the program the part starts: the rule's words lead the words the
 * shell runs, the part is not launched or set up through another, and nothing beyond the rule's
 * words changes what runs (a risky argument of an inert program, a run-changing option of code).
 */
function namesProgram(rule: PermissionRule, part: CommandPart): boolean {
  const command = part.read.command;
  if (!command || command.launchers.length > 0 || command.assignments.length > 0) return false;
  const named = (rule.content ?? "").trim().split(/\s+/);
  const runs = commandWords(command);
  if (named[0] === undefined || baseName(named[0]) !== runs[0] || !named.every((w, i) => i === 0 || runs[i] === w)) return false;
  return programOf(command.name).kind === "inert" ? noRiskBeyond(part, [command.name, ...named.slice(1)]) : !changesWhatRuns(part);
}

/** The rule that allows one part: an exact rule for its text; a broader one when the part runs nothing else or runs the program it names. */
function allowingRule(rules: readonly PermissionRule[], toolName: string, part: CommandPart): PermissionRule | undefined {
  const rule = bestRule(rules, toolName, part.text);
  if (rule?.behavior !== "allow") return undefined;
  if ((rule.matchMode ?? "exact") === "exact" && rule.content !== undefined) return rule;
  return partRunsNothingElse(part) || namesProgram(rule, part) ? rule : undefined;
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
  const quiet = !unreliable && judged.every((p, i) => allowing[i] !== undefined || partRunsNothingElse(p));
  return { behavior: "none", unreliable, runsNothingElse: quiet };
}

/** A rule that approving a command adds (allow, for the shell tool). */
export interface GrantRule {
  content: string;
  matchMode: "prefix" | "exact";
  /** The files its script runner reads, whose change since the grant asks again (see `PermissionRule.watched`). */
  watches?: string[];
  /** It runs the project's code (tests, included makefiles, scripts), whatever the project holds when it runs. */
  runsProjectCode?: true;
}

/** The files the parts of a command that run scripts read (in the folder it runs in), each once. */
export function runnerFiles(command: string): string[] {
  const files = new Set<string>();
  for (const part of splitCommand(command).parts) {
    const name = part.read.command?.name;
    for (const file of (name !== undefined ? programOf(name).projectFiles : undefined) ?? []) files.add(file);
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

function isSafeGrant(content: string, matchMode: GrantRule["matchMode"]): boolean {
  try {
    assertSafeRule({ toolName: SHELL_TOOL, content, matchMode, behavior: "allow", source: "user" });
    return true;
  } catch {
    return false;
  }
}

/**
 * Whether a prefix of the part's leading words would say what runs, or only the exact text
 * does: a prefix is granted for a program that runs nothing else and for a runner of code
 * named with its script or subcommand; anything else (a launcher, a shell, a program that
 * deletes, moves or sends) is granted as the text approved.
 */
function needsExactGrant(part: CommandPart): boolean {
  const command = part.read.command;
  if (!command || command.launchers.length > 0 || command.assignments.length > 0 || part.read.carried) return true;
  if (part.read.redirects.length > 0) return true;
  const program = programOf(command.name);
  const sub = command.args[0]?.value;
  if (sub !== undefined && program.exactSubcommands?.includes(sub)) return true;
  if (program.kind === "inert") return !noRiskBeyond(part, [command.name, ...(sub !== undefined && SUBCOMMAND.test(sub) ? [sub] : [])]);
  if (program.kind !== "code" || (program.projectFiles === undefined && !program.runsAnything)) return true;
  return changesWhatRuns(part);
}

/** The command's leading words without its arguments ("npm test -- --watch" → prefix "npm test"), or its exact text. */
function grantFor(part: CommandPart): GrantRule | undefined {
  const rule = widestGrant(part);
  const program = programOf(part.read.command?.name ?? "");
  const watches = program.projectFiles;
  const withWatch = rule && watches ? { ...rule, watches: [...watches] } : rule;
  const projectCode = program.kind === "code" && (program.projectFiles !== undefined || withWatch?.matchMode === "prefix");
  return withWatch && projectCode ? { ...withWatch, runsProjectCode: true } : withWatch;
}

function widestGrant(part: CommandPart): GrantRule | undefined {
  const exact: GrantRule | undefined = isSafeGrant(part.text, "exact") ? { content: part.text, matchMode: "exact" } : undefined;
  const [first, second] = part.words;
  if (first === undefined || part.words.length < 2 || needsExactGrant(part)) return exact;
  const words = [first];
  const takesScript = runsAnything(baseName(first));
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
