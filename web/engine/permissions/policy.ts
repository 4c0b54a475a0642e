// The allow-lists and rules of "permissions.json" in the application's local data
// folder: tools trusted for good ("always"), tools trusted for this run of the
// application, and the rules of the file, which are written back as they were.
import { copyFile, exists, mkdir, readTextFile, writeTextFile } from "../../platform/fs";
import { appLocalDataDir, join } from "../../platform/path";
import { bestRule, isValidRule, type PermissionRule } from "./rule_match";

export const POLICY_FILE = "permissions.json";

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

  listAlwaysAllowed(): string[] {
    return [...this.always];
  }

  listSessionAllowed(): string[] {
    return [...this.session];
  }
}
