// How permission rules judge a shell command, and what approving one grants. A
// command is split into the simple commands it runs: allow rules pass it only when
// every part is allowed (or when an exact rule names the whole text; `cat` printing
// a heredoc needs no rule), and a deny or ask rule that matches any part, as written
// or as the shell resolves its command word, decides for the whole. Approving a
// command for the session or for good grants its leading words, not the tool.
import { baseName, splitCommand, WRAPPER_COMMANDS, type CommandPart } from "./command_parts";
import { bestRule, isStrongerRule, matchText, type PermissionRule } from "./rule_match";

/** The tool whose rules are matched command by command. */
export const SHELL_TOOL = "bash";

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
  | { behavior: "allow" }
  /** No rule decides; `unreliable` when the text could not be split with certainty. */
  | { behavior: "none"; unreliable: boolean };

/** The texts of a part that deny and ask rules are matched against. */
function spellings(part: CommandPart): string[] {
  return [...new Set([part.text, part.words.join(" "), part.resolved])].filter((t) => t.trim() !== "");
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
  const named = rules.some(
    (r) => r.toolName === toolName && r.behavior === "allow" && (r.matchMode ?? "exact") === "exact" && r.content?.trim() === whole,
  );
  if (named) return { behavior: "allow" };
  const unreliable = split.unreliable !== undefined;
  const judged = split.parts.filter((p) => !p.inert);
  if (!unreliable && judged.length > 0 && judged.every((p) => bestRule(rules, toolName, p.text)?.behavior === "allow")) {
    return { behavior: "allow" };
  }
  return { behavior: "none", unreliable };
}

/** A rule that approving a command adds (allow, for the shell tool). */
export interface GrantRule {
  content: string;
  matchMode: "prefix" | "exact";
}

const SUBCOMMAND = /^[a-z][a-z0-9-]*$/;
const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*\+?=/;

function isSafeGrant(content: string, matchMode: GrantRule["matchMode"]): boolean {
  try {
    assertSafeRule({ toolName: SHELL_TOOL, content, matchMode, behavior: "allow", source: "user" });
    return true;
  } catch {
    return false;
  }
}

/** The command's leading words without its arguments ("npm test -- --watch" → prefix "npm test"), or its exact text. */
function grantFor(part: CommandPart): GrantRule | undefined {
  const exact: GrantRule | undefined = isSafeGrant(part.text, "exact") ? { content: part.text, matchMode: "exact" } : undefined;
  const [first, second] = part.words;
  // A wrapper's leading words say nothing about the command it runs.
  if (first === undefined || part.words.length < 2 || ASSIGNMENT.test(first) || WRAPPER_COMMANDS.has(baseName(first))) return exact;
  const words = [first];
  const takesScript = CODE_ENTRY_POINTS.has(baseName(first));
  if (second !== undefined && (takesScript ? !second.startsWith("-") : SUBCOMMAND.test(second))) words.push(second);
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
