// Permission rules and how their text matches a call's content: exact, prefix
// (the pattern, then a blank and anything), or wildcard ("*" any run, "?" one
// character, "\*" "\?" "\\" literal; a trailing " *" may also match nothing).

export type RuleMatchMode = "exact" | "prefix" | "wildcard";
export type RuleBehavior = "allow" | "deny" | "ask";
export type RuleSource = "user" | "session";

export interface PermissionRule {
  toolName: string;
  content?: string;
  matchMode?: RuleMatchMode;
  behavior: RuleBehavior;
  source: RuleSource;
  /**
   * For a grant on a script runner: the digests, by file name, of the files it read when
   * it was approved; a change asks again.
   */
  watched?: Record<string, string>;
}

const MATCH_MODES: readonly string[] = ["exact", "prefix", "wildcard"];
const BEHAVIORS: readonly string[] = ["allow", "deny", "ask"];
const SOURCES: readonly string[] = ["user", "session"];

/** Whether a value read from the policy file is a usable rule. */
export function isValidRule(value: unknown): value is PermissionRule {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const r = value as Record<string, unknown>;
  if (typeof r.toolName !== "string" || r.toolName.length === 0) return false;
  if (r.content !== undefined && typeof r.content !== "string") return false;
  if (r.matchMode !== undefined && !(typeof r.matchMode === "string" && MATCH_MODES.includes(r.matchMode))) return false;
  if (typeof r.behavior !== "string" || !BEHAVIORS.includes(r.behavior)) return false;
  if (r.watched !== undefined) {
    if (typeof r.watched !== "object" || r.watched === null || Array.isArray(r.watched)) return false;
    if (!Object.values(r.watched).every((v) => typeof v === "string")) return false;
  }
  return typeof r.source === "string" && SOURCES.includes(r.source);
}

const REGEX_SPECIAL = /[.*+?^${}()|[\]\\/]/g;
const literal = (ch: string) => ch.replace(REGEX_SPECIAL, "\\$&");

type Token = { kind: "star" } | { kind: "one" } | { kind: "char"; ch: string };

function tokenize(pattern: string): Token[] {
  const tokens: Token[] = [];
  for (let i = 0; i < pattern.length; i++) {
    const ch = pattern[i]!;
    if (ch === "\\") {
      const next = pattern[i + 1];
      if (next === "*" || next === "?" || next === "\\") {
        tokens.push({ kind: "char", ch: next });
        i++;
      } else {
        tokens.push({ kind: "char", ch: "\\" });
      }
    } else if (ch === "*") tokens.push({ kind: "star" });
    else if (ch === "?") tokens.push({ kind: "one" });
    else tokens.push({ kind: "char", ch });
  }
  return tokens;
}

const compiled = new Map<string, RegExp | null>();

/** The whole-text expression of a wildcard pattern, or null when it cannot be compiled. */
export function compileWildcard(pattern: string): RegExp | null {
  const cached = compiled.get(pattern);
  if (cached !== undefined) return cached;
  let out: RegExp | null;
  try {
    const tokens = tokenize(pattern);
    const stars = tokens.filter((t) => t.kind === "star").length;
    const last = tokens[tokens.length - 1];
    const beforeLast = tokens[tokens.length - 2];
    // 'git commit *' also matches 'git commit'.
    const optionalTail = stars === 1 && last?.kind === "star" && beforeLast?.kind === "char" && beforeLast.ch === " ";
    const body = optionalTail ? tokens.slice(0, -2) : tokens;
    let source = body.map((t) => (t.kind === "star" ? "[\\s\\S]*" : t.kind === "one" ? "[\\s\\S]" : literal(t.ch))).join("");
    if (optionalTail) source += "(?: [\\s\\S]*)?";
    out = new RegExp(`^${source}$`, "u");
  } catch {
    out = null;
  }
  if (compiled.size > 500) compiled.clear();
  compiled.set(pattern, out);
  return out;
}

/** Whether a rule's text matches a content in the given mode; both sides are trimmed, an empty pattern never matches. */
export function matchText(pattern: string, mode: RuleMatchMode | undefined, content: string): boolean {
  const p = pattern.trim();
  const c = content.trim();
  if (p.length === 0) return false;
  switch (mode ?? "exact") {
    case "exact":
      return c === p;
    case "prefix":
      return c === p || c.startsWith(`${p} `);
    case "wildcard": {
      const re = compileWildcard(p);
      return re !== null && re.test(c);
    }
    default:
      return false;
  }
}

const BEHAVIOR_RANK: Record<RuleBehavior, number> = { deny: 3, ask: 2, allow: 1 };

function specificity(rule: PermissionRule): number {
  if (rule.content === undefined) return 0;
  return { exact: 3, prefix: 2, wildcard: 1 }[rule.matchMode ?? "exact"];
}

/** Whether a rule wins over another: deny beats ask beats allow, then exact beats prefix beats wildcard beats no content. */
export function isStrongerRule(rule: PermissionRule, than: PermissionRule): boolean {
  const a = BEHAVIOR_RANK[rule.behavior];
  const b = BEHAVIOR_RANK[than.behavior];
  return a > b || (a === b && specificity(rule) > specificity(than));
}

/**
 * The best rule of a tool for a content: a rule without content always matches,
 * one with content only when a content is given and matches. Deny beats ask beats
 * allow; then exact beats prefix beats wildcard beats no content; then file order.
 */
export function bestRule(rules: readonly PermissionRule[], toolName: string, content: string | undefined): PermissionRule | undefined {
  let best: PermissionRule | undefined;
  for (const rule of rules) {
    if (rule.toolName !== toolName) continue;
    if (rule.content !== undefined && (content === undefined || !matchText(rule.content, rule.matchMode, content))) continue;
    if (!best || isStrongerRule(rule, best)) best = rule;
  }
  return best;
}
