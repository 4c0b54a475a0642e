// The allow-lists and rules of "permissions.json" in the application's local data
// folder: tools trusted for good ("always"), tools trusted for this run of the
// application, and the rules of the file, which are written back as they were.
// Approving a shell command adds rules: for good to the file, for the session in
// memory only.
import { copyFile, exists, mkdir, readTextFile, writeTextFile } from "../../platform/fs";
import { appLocalDataDir, join } from "../../platform/path";
import { assertSafeRule, matchCommandRules, type CommandRuleOutcome, type GrantRule } from "./command_rules";
import { bestRule, isValidRule, type PermissionRule } from "./rule_match";

export const POLICY_FILE = "permissions.json";

export const BROKEN_POLICY_FILE = "permissions.json.broken";

/** How the policy reaches its file; the host's file service unless a test gives another. */
export interface PolicyStore {
  /** The text of the file, or null when there is none. */
  read(): Promise<string | null>;
  write(text: string): Promise<void>;
  /** Keeps a copy of a file that could not be parsed, so a save does not lose it. */
  keepBroken(): Promise<void>;
}

async function policyDir(): Promise<string> {
  return appLocalDataDir();
}

export const hostPolicyStore: PolicyStore = {
  async read() {
    const path = await join(await policyDir(), POLICY_FILE);
    if (!(await exists(path))) return null;
    return readTextFile(path);
  },
  async write(text) {
    const dir = await policyDir();
    await mkdir(dir, { recursive: true });
    await writeTextFile(await join(dir, POLICY_FILE), text);
  },
  async keepBroken() {
    const dir = await policyDir();
    await copyFile(await join(dir, POLICY_FILE), await join(dir, BROKEN_POLICY_FILE));
  },
};

export class PermissionPolicy {
  private readonly always = new Set<string>();
  private readonly session = new Set<string>();
  /** The rules that passed the check, in file order. */
  private readonly rules: PermissionRule[] = [];
  /** Every entry of the file's rule list, written back unchanged. */
  private readonly rawRules: unknown[] = [];
  private saving: Promise<void> = Promise.resolve();

  private constructor(private readonly store: PolicyStore) {}

  /** An empty policy over a store, without reading it (tests). */
  static empty(store: PolicyStore): PermissionPolicy {
    return new PermissionPolicy(store);
  }

  static async load(store: PolicyStore = hostPolicyStore): Promise<PermissionPolicy> {
    const policy = new PermissionPolicy(store);
    let text: string | null;
    try {
      text = await store.read();
    } catch (err) {
      console.warn("[PermissionPolicy] 解析 permissions.json 失败,使用空策略:", err);
      return policy;
    }
    if (text === null) return policy;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error("不是 JSON 对象");
    } catch (err) {
      console.warn("[PermissionPolicy] 解析 permissions.json 失败,使用空策略:", err);
      try {
        await store.keepBroken();
      } catch (copyErr) {
        console.warn("[PermissionPolicy] 无法保留损坏的 permissions.json:", copyErr);
      }
      return policy;
    }
    const file = parsed as Record<string, unknown>;
    if (typeof file.tools === "object" && file.tools !== null && !Array.isArray(file.tools)) {
      for (const [name, value] of Object.entries(file.tools as Record<string, unknown>)) {
        if (value === "always") policy.always.add(name);
      }
    }
    if (Array.isArray(file.rules)) {
      for (const rule of file.rules as unknown[]) {
        policy.rawRules.push(rule);
        if (!isValidRule(rule)) continue;
        try {
          assertSafeRule(rule);
        } catch (err) {
          // The file keeps the rule; it is simply never used.
          console.warn("[PermissionPolicy] 忽略危险规则:", err instanceof Error ? err.message : err);
          continue;
        }
        policy.rules.push(rule);
      }
    }
    return policy;
  }

  /** The file's text for the current state. */
  serialize(): string {
    const tools: Record<string, "always"> = {};
    for (const name of this.always) tools[name] = "always";
    return JSON.stringify({ version: 2, rules: this.rawRules, tools }, null, 2);
  }

  /** Writes the file; saves run one after the other, each writing the state at its turn. */
  persist(): Promise<void> {
    const next = this.saving.then(() => this.store.write(this.serialize()));
    this.saving = next.catch(() => {});
    return next;
  }

  isAutoAllowed(toolName: string): boolean {
    if (this.session.has(toolName) || this.always.has(toolName)) return true;
    return this.matchRule(toolName, undefined)?.behavior === "allow";
  }

  matchRule(toolName: string, content: string | undefined): PermissionRule | undefined {
    return bestRule(this.rules, toolName, content);
  }

  allowForSession(toolName: string): void {
    this.session.add(toolName);
  }

  async allowAlways(toolName: string): Promise<void> {
    this.always.add(toolName);
    await this.persist();
  }

  async revoke(toolName: string): Promise<void> {
    this.session.delete(toolName);
    if (this.always.delete(toolName)) await this.persist();
  }

  /** The rules' verdict on a shell command, judged part by part. */
  matchCommand(toolName: string, command: string): CommandRuleOutcome {
    return matchCommandRules(this.rules, toolName, command);
  }

  hasDenyRules(toolName: string): boolean {
    return this.rules.some((r) => r.toolName === toolName && r.behavior === "deny");
  }

  /**
   * Adds allow rules granted by an approval: "user" ones go to the file and are
   * saved, "session" ones hold until the application closes. A rule already
   * present is not added twice.
   */
  async grantRules(
    toolName: string,
    grants: readonly GrantRule[],
    source: "user" | "session",
    digests: Readonly<Record<string, string>> = {},
  ): Promise<void> {
    let added = false;
    for (const grant of grants) {
      const watched = grant.watches ? Object.fromEntries(grant.watches.map((f) => [f, digests[f] ?? ""])) : undefined;
      const known = this.rules.find(
        (r) =>
          r.toolName === toolName &&
          r.behavior === "allow" &&
          r.source === source &&
          r.content === grant.content &&
          (r.matchMode ?? "exact") === grant.matchMode,
      );
      if (known) {
        // Approved again after the runner's file changed: the grant now vouches for the new file.
        if (watched) {
          known.watched = watched;
          added ||= source === "user";
        }
        continue;
      }
      const rule: PermissionRule = {
        toolName,
        content: grant.content,
        matchMode: grant.matchMode,
        behavior: "allow",
        source,
        ...(watched ? { watched } : {}),
      };
      this.rules.push(rule);
      if (source === "user") {
        this.rawRules.push(rule);
        added = true;
      }
    }
    if (added) await this.persist();
  }

  /** The allow rules with a content of one source, in order: what approvals granted. */
  listGrantedRules(source: "user" | "session"): PermissionRule[] {
    return this.rules.filter((r) => r.behavior === "allow" && r.content !== undefined && r.source === source);
  }

  /** Removes a rule listed by `listGrantedRules`; saves when it came from the file. */
  async revokeRule(rule: PermissionRule): Promise<void> {
    const at = this.rules.indexOf(rule);
    if (at < 0) return;
    this.rules.splice(at, 1);
    const raw = this.rawRules.indexOf(rule);
    if (raw >= 0) {
      this.rawRules.splice(raw, 1);
      await this.persist();
    }
  }

  listAlwaysAllowed(): string[] {
    return [...this.always];
  }

  listSessionAllowed(): string[] {
    return [...this.session];
  }
}
