import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ApprovalQueue,
  assertSafeRule,
  DangerousRuleError,
  PermissionModeService,
  PermissionPolicy,
  PERMISSION_MODE_KEY,
  PLAN_MODE_DENIAL,
  USER_DENIAL,
  createPermissionService,
  isReadOnlyTool,
  matchText,
  type ApprovalAnswer,
  type ModeStorage,
  type PermissionRule,
  type PolicyStore,
  type RuleMatchMode,
  type ToolApprovalItem,
} from "../permissions";
import type { PermissionMode } from "../permission_types";
import { toolContext } from "./helpers";

function memoryStorage(initial: Record<string, string> = {}): ModeStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => data[k] ?? null,
    setItem: (k, v) => {
      data[k] = v;
    },
  };
}

function memoryStore(text: string | null = null): PolicyStore & { text: string | null; broken: string | null } {
  const store = {
    text,
    broken: null as string | null,
    read: async () => store.text,
    write: async (t: string) => {
      store.text = t;
    },
    keepBroken: async () => {
      store.broken = store.text;
    },
  };
  return store;
}

const ctxWith = (signal: AbortSignal = new AbortController().signal) => toolContext({ signal });

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

afterEach(() => vi.restoreAllMocks());

describe("rule text matching", () => {
  const cases: [string, RuleMatchMode, string, boolean][] = [
    ["npm run", "prefix", "npm run build", true],
    ["npm run", "prefix", "npm run", true],
    ["npm run", "prefix", "npm runner", false],
    ["  npm run ", "prefix", " npm run build ", true],
    ["npm run", "exact", "npm run", true],
    ["npm run", "exact", "npm run build", false],
    ["git commit *", "wildcard", "git commit", true],
    ["git commit *", "wildcard", "git commit -m x", true],
    ["git commit *", "wildcard", "git commitx", false],
    ["git * *", "wildcard", "git commit", false],
    ["rm *", "wildcard", "rm -rf x", true],
    ["a\\*b", "wildcard", "a*b", true],
    ["a\\*b", "wildcard", "axxb", false],
    ["a\\*b", "wildcard", "ab", false],
    ["\\?", "wildcard", "?", true],
    ["\\?", "wildcard", "x", false],
    ["\\\\", "wildcard", "\\", true],
    ["\\\\", "wildcard", "\\\\", false],
    ["a\\b", "wildcard", "a\\b", true],
    ["a\\b", "wildcard", "ab", false],
    ["a?c", "wildcard", "abc", true],
    ["a?c", "wildcard", "ac", false],
    ["a*c", "wildcard", "a\nb\nc", true],
    ["echo (x)+[y].$", "wildcard", "echo (x)+[y].$", true],
    ["echo (x)+[y].$", "wildcard", "echo xx[y].$", false],
    ["", "exact", "", false],
    ["", "prefix", "anything", false],
    ["   ", "wildcard", "", false],
    ["*", "wildcard", "", true],
  ];
  it.each(cases)("%j (%s) against %j is %s", (pattern, mode, content, expected) => {
    expect(matchText(pattern, mode, content)).toBe(expected);
  });
});

const rule = (r: Partial<PermissionRule> & { toolName: string; behavior: PermissionRule["behavior"] }): PermissionRule => ({
  source: "user",
  ...r,
});

interface DecisionCase {
  name: string;
  mode: PermissionMode;
  tool: string;
  content?: string;
  rules?: PermissionRule[];
  always?: string[];
  session?: string[];
  /** "allow", "ask", or the deny reason. */
  expected: string;
}

async function policyWith(rules: PermissionRule[], always: string[] = []): Promise<PermissionPolicy> {
  const tools = Object.fromEntries(always.map((t) => [t, "always"]));
  return PermissionPolicy.load(memoryStore(JSON.stringify({ version: 2, rules, tools })));
}

describe("the decision for one call", () => {
  const denyRm = rule({ toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny" });
  const cases: DecisionCase[] = [
    { name: "plan denies write_file", mode: "plan", tool: "write_file", expected: PLAN_MODE_DENIAL },
    { name: "plan denies agent", mode: "plan", tool: "agent", expected: PLAN_MODE_DENIAL },
    { name: "plan denies sleep", mode: "plan", tool: "sleep", expected: PLAN_MODE_DENIAL },
    { name: "plan denies a sidecar tool", mode: "plan", tool: "py__x", expected: PLAN_MODE_DENIAL },
    { name: "plan denies an MCP tool", mode: "plan", tool: "mcp__s__t", expected: PLAN_MODE_DENIAL },
    { name: "plan denies even an always-allowed tool", mode: "plan", tool: "bash", always: ["bash"], expected: PLAN_MODE_DENIAL },
    { name: "plan runs read_file", mode: "plan", tool: "read_file", expected: "allow" },
    { name: "plan runs todo_write", mode: "plan", tool: "todo_write", expected: "allow" },
    { name: "plan runs ask_user_question", mode: "plan", tool: "ask_user_question", expected: "allow" },
    { name: "plan runs exit_plan_mode", mode: "plan", tool: "exit_plan_mode", expected: "allow" },
    { name: "bypass allows anything", mode: "bypass", tool: "bash", rules: [denyRm], content: "rm -rf x", expected: "allow" },
    { name: "auto allows lsp", mode: "auto", tool: "lsp", expected: "allow" },
    { name: "default asks for lsp", mode: "default", tool: "lsp", expected: "ask" },
    { name: "auto asks for a write", mode: "auto", tool: "write_file", expected: "ask" },
    { name: "acceptEdits allows edit_file", mode: "acceptEdits", tool: "edit_file", expected: "allow" },
    { name: "acceptEdits asks for bash", mode: "acceptEdits", tool: "bash", expected: "ask" },
    {
      name: "a deny rule beats an always-allowed tool",
      mode: "default",
      tool: "bash",
      content: "rm -rf x",
      rules: [denyRm],
      always: ["bash"],
      expected: "被规则拒绝（bash: rm *）",
    },
    {
      name: "a deny rule's content does not touch other commands",
      mode: "default",
      tool: "bash",
      content: "ls",
      rules: [denyRm],
      always: ["bash"],
      expected: "allow",
    },
    {
      name: "an ask rule does not ask an always-allowed tool",
      mode: "default",
      tool: "bash",
      content: "git push",
      rules: [rule({ toolName: "bash", content: "git push", behavior: "ask" })],
      always: ["bash"],
      expected: "allow",
    },
    {
      name: "an ask rule does not ask a session-allowed tool",
      mode: "default",
      tool: "bash",
      content: "git push",
      rules: [rule({ toolName: "bash", content: "git push", behavior: "ask" })],
      session: ["bash"],
      expected: "allow",
    },
    {
      name: "deny beats ask beats allow",
      mode: "default",
      tool: "bash",
      content: "npm run build",
      rules: [
        rule({ toolName: "bash", content: "npm run build", behavior: "allow" }),
        rule({ toolName: "bash", content: "npm run", matchMode: "prefix", behavior: "ask" }),
        rule({ toolName: "bash", content: "npm *", matchMode: "wildcard", behavior: "deny" }),
      ],
      expected: "被规则拒绝（bash: npm *）",
    },
    {
      name: "ask beats allow",
      mode: "default",
      tool: "bash",
      content: "npm run build",
      rules: [
        rule({ toolName: "bash", content: "npm run build", behavior: "allow" }),
        rule({ toolName: "bash", behavior: "ask" }),
      ],
      expected: "ask",
    },
    {
      name: "a rule without content denies every call of the tool",
      mode: "default",
      tool: "web_fetch",
      content: "https://x",
      rules: [rule({ toolName: "web_fetch", behavior: "deny" })],
      expected: "被规则拒绝（web_fetch）",
    },
    {
      name: "exact beats prefix between two denials",
      mode: "default",
      tool: "bash",
      content: "npm run build",
      rules: [
        rule({ toolName: "bash", content: "npm run", matchMode: "prefix", behavior: "deny" }),
        rule({ toolName: "bash", content: "npm run build", matchMode: "exact", behavior: "deny" }),
      ],
      expected: "被规则拒绝（bash: npm run build）",
    },
    {
      name: "prefix beats wildcard beats no content",
      mode: "default",
      tool: "bash",
      content: "npm run build",
      rules: [
        rule({ toolName: "bash", behavior: "deny" }),
        rule({ toolName: "bash", content: "npm*", matchMode: "wildcard", behavior: "deny" }),
        rule({ toolName: "bash", content: "npm run", matchMode: "prefix", behavior: "deny" }),
      ],
      expected: "被规则拒绝（bash: npm run）",
    },
    {
      name: "between equal rules the first in file order wins",
      mode: "default",
      tool: "bash",
      content: "npm run build",
      rules: [
        rule({ toolName: "bash", content: "npm *", matchMode: "wildcard", behavior: "deny" }),
        rule({ toolName: "bash", content: "* build", matchMode: "wildcard", behavior: "deny" }),
      ],
      expected: "被规则拒绝（bash: npm *）",
    },
    {
      name: "a rule with content does not match a call without content",
      mode: "default",
      tool: "bash",
      rules: [rule({ toolName: "bash", content: "ls", behavior: "allow" })],
      expected: "ask",
    },
    {
      name: "an allow rule without content allows",
      mode: "default",
      tool: "write_file",
      content: "notes.md",
      rules: [rule({ toolName: "write_file", behavior: "allow" })],
      expected: "allow",
    },
    {
      name: "rules of other tools do not count",
      mode: "default",
      tool: "bash",
      content: "ls",
      rules: [rule({ toolName: "grep_files", behavior: "deny" })],
      expected: "ask",
    },
  ];

  it.each(cases)("$name", async (c) => {
    const policy = await policyWith(c.rules ?? [], c.always ?? []);
    for (const t of c.session ?? []) policy.allowForSession(t);
    const mode = new PermissionModeService(memoryStorage());
    if (c.mode === "plan") mode.enterPlanMode();
    else mode.setMode(c.mode);
    const queue = new ApprovalQueue();
    const service = createPermissionService({ policy: async () => policy, mode, isReadOnly: isReadOnlyTool, queue });
    const pending = service.request({ toolName: c.tool, input: {}, ctx: ctxWith(), contentForRuleMatch: c.content });
    await flush();
    const item = queue.getSnapshot();
    if (c.expected === "ask") {
      expect(item).toMatchObject({ kind: "approval", toolName: c.tool });
      (item as ToolApprovalItem).decide("deny");
      expect(await pending).toEqual({ allowed: false, denyReason: USER_DENIAL });
    } else {
      expect(item).toBeUndefined();
      expect(await pending).toEqual(c.expected === "allow" ? { allowed: true } : { allowed: false, denyReason: c.expected });
    }
    expect(queue.getSnapshot()).toBeUndefined();
  });
});

describe("asking the user", () => {
  async function setup(text: string | null = null) {
    const store = memoryStore(text);
    const policy = await PermissionPolicy.load(store);
    const queue = new ApprovalQueue();
    const mode = new PermissionModeService(memoryStorage());
    const service = createPermissionService({ policy: async () => policy, mode, isReadOnly: isReadOnlyTool, queue });
    const ask = async (toolName: string, signal?: AbortSignal) => {
      const pending = service.request({ toolName, input: { path: "a.txt" }, ctx: ctxWith(signal) });
      await flush();
      return { pending, item: queue.getSnapshot() as ToolApprovalItem | undefined };
    };
    return { store, policy, queue, ask };
  }

  it.each<[ApprovalAnswer, boolean]>([
    ["once", true],
    ["session", true],
    ["always", true],
    ["deny", false],
  ])("answer %s", async (answer, allowed) => {
    const { store, policy, ask } = await setup();
    const { pending, item } = await ask("write_file");
    expect(item).toMatchObject({ kind: "approval", toolName: "write_file", input: { path: "a.txt" } });
    expect(item!.id).toMatch(/^a_\d+_[0-9a-z]{1,6}$/);
    item!.decide(answer);
    item!.decide(answer === "deny" ? "once" : "deny");
    expect(await pending).toEqual(allowed ? { allowed: true } : { allowed: false, denyReason: USER_DENIAL });
    expect(policy.listSessionAllowed()).toEqual(answer === "session" ? ["write_file"] : []);
    expect(policy.listAlwaysAllowed()).toEqual(answer === "always" ? ["write_file"] : []);
    expect(store.text === null).toBe(answer !== "always");
  });

  it("a session grant holds across conversations until it is revoked", async () => {
    const { policy, ask } = await setup();
    const first = await ask("write_file");
    first.item!.decide("session");
    await first.pending;
    expect((await ask("write_file")).item).toBeUndefined();
    await policy.revoke("write_file");
    const again = await ask("write_file");
    expect(again.item).toMatchObject({ toolName: "write_file" });
    again.item!.decide("once");
    await again.pending;
  });

  it("an abort while the approval waits removes it and denies; a late answer changes nothing", async () => {
    const { policy, queue, ask } = await setup();
    const abort = new AbortController();
    const { pending, item } = await ask("write_file", abort.signal);
    abort.abort();
    expect(await pending).toEqual({ allowed: false, denyReason: USER_DENIAL });
    expect(queue.getSnapshot()).toBeUndefined();
    item!.decide("always");
    expect(policy.listAlwaysAllowed()).toEqual([]);
  });

  it("a turn aborted before it asks never shows an item", async () => {
    const { queue, ask } = await setup();
    const abort = new AbortController();
    abort.abort();
    const seen: unknown[] = [];
    queue.subscribe(() => seen.push(queue.getSnapshot()));
    const { pending } = await ask("write_file", abort.signal);
    expect(await pending).toEqual({ allowed: false, denyReason: USER_DENIAL });
    expect(seen).toEqual([]);
  });

  it("approvals waiting at once are shown one after the other", async () => {
    const { queue, ask } = await setup();
    const a = await ask("write_file");
    const b = await ask("bash");
    expect(queue.getSnapshot()).toBe(a.item);
    a.item!.decide("once");
    expect(queue.getSnapshot()?.kind === "approval" && (queue.getSnapshot() as ToolApprovalItem).toolName).toBe("bash");
    (queue.getSnapshot() as ToolApprovalItem).decide("deny");
    expect(await a.pending).toEqual({ allowed: true });
    expect(await b.pending).toEqual({ allowed: false, denyReason: USER_DENIAL });
    expect(queue.getSnapshot()).toBeUndefined();
  });
});

describe("permission mode service", () => {
  it.each<[string | undefined, PermissionMode]>([
    ["auto", "auto"],
    ["bypass", "bypass"],
    ["plan", "default"],
    ["whatever", "default"],
    [undefined, "default"],
  ])("stored %j starts in %s", (stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { [PERMISSION_MODE_KEY]: stored });
    expect(new PermissionModeService(storage).getMode()).toBe(expected);
  });

  it("storage that throws leaves the mode default and unsaved", () => {
    const broken: ModeStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const service = new PermissionModeService(broken);
    expect(service.getMode()).toBe("default");
    service.setMode("auto");
    expect(service.getMode()).toBe("auto");
  });

  it("plan from acceptEdits returns there on exit and is never stored", () => {
    const storage = memoryStorage();
    const service = new PermissionModeService(storage);
    const heard: PermissionMode[] = [];
    service.subscribe((m) => heard.push(m));
    service.setMode("acceptEdits");
    service.enterPlanMode();
    service.enterPlanMode();
    expect(service.getMode()).toBe("plan");
    expect(service.getPrePlanMode()).toBe("acceptEdits");
    expect(storage.data[PERMISSION_MODE_KEY]).toBe("acceptEdits");
    service.exitPlanMode();
    expect(service.getMode()).toBe("acceptEdits");
    expect(service.getPrePlanMode()).toBeUndefined();
    service.exitPlanMode();
    expect(heard).toEqual(["acceptEdits", "plan", "acceptEdits"]);
  });

  it("a manual change leaves plan mode at once and forgets the pre-plan mode", () => {
    const service = new PermissionModeService(memoryStorage());
    service.setMode("auto");
    service.enterPlanMode();
    service.setMode("bypass");
    expect(service.getMode()).toBe("bypass");
    expect(service.getPrePlanMode()).toBeUndefined();
    service.exitPlanMode();
    expect(service.getMode()).toBe("bypass");
  });

  it("ignores unknown names and the current mode; a throwing listener spares the others", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const service = new PermissionModeService(memoryStorage());
    const heard: PermissionMode[] = [];
    service.subscribe(() => {
      throw new Error("boom");
    });
    const unsubscribe = service.subscribe((m) => heard.push(m));
    service.setMode("nonsense" as PermissionMode);
    service.setMode("default");
    service.setMode("auto");
    unsubscribe();
    service.setMode("bypass");
    expect(heard).toEqual(["auto"]);
    expect(error).toHaveBeenCalledWith("[PermissionModeService] listener 抛错:", expect.any(Error));
  });
});

describe("approval queue", () => {
  const item = (id: string) => ({ kind: "approval" as const, id, toolName: "t", input: {}, decide: () => undefined });

  it("notifies only when the first item changes", () => {
    const queue = new ApprovalQueue();
    const shown: (string | undefined)[] = [];
    queue.subscribe(() => shown.push(queue.getSnapshot()?.id));
    queue.enqueue(item("a"));
    queue.enqueue(item("b"));
    queue.enqueue(item("c"));
    queue.remove("b");
    queue.remove("missing");
    queue.complete("a");
    queue.complete("a");
    queue.remove("c");
    expect(shown).toEqual(["a", "c", undefined]);
  });
});

describe("permission policy", () => {
  it("keeps 'always' tools and valid rules, drops the rest from use but writes every rule back", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const rules = [
      { toolName: "bash", content: "ls", matchMode: "prefix", behavior: "allow", source: "user" },
      { toolName: "", behavior: "deny", source: "user" },
      { toolName: "bash", behavior: "maybe", source: "user" },
      { toolName: "bash", matchMode: "glob", behavior: "deny", source: "user" },
      { toolName: "bash", behavior: "deny" },
      "not a rule",
    ];
    const store = memoryStore(JSON.stringify({ version: 2, rules, tools: { read_file: "always", bash: "never", x: true } }));
    const policy = await PermissionPolicy.load(store);
    expect(policy.listAlwaysAllowed()).toEqual(["read_file"]);
    expect(policy.matchRule("bash", "ls -la")).toEqual(rules[0]);
    expect(policy.matchRule("bash", undefined)).toBeUndefined();
    await policy.allowAlways("grep_files");
    expect(JSON.parse(store.text!)).toEqual({ version: 2, rules, tools: { read_file: "always", grep_files: "always" } });
    expect(warn).not.toHaveBeenCalled();
  });

  it("refuses allow rules for bash that would let any code run, and keeps them in the file", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const allowBash = (content: string | undefined) => ({
      toolName: "bash",
      ...(content === undefined ? {} : { content }),
      matchMode: "wildcard",
      behavior: "allow",
      source: "user",
    });
    const refused = [undefined, "", "  ", "*", "python", "python *", "bash*", " sudo * ", "env"];
    const kept = ["npm test", "python a.py", "python3 -m pytest *"];
    const rules = [...refused, ...kept].map(allowBash);
    rules.push({ toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny", source: "user" });
    const store = memoryStore(JSON.stringify({ version: 2, rules, tools: {} }));
    const policy = await PermissionPolicy.load(store);
    expect(warn).toHaveBeenCalledTimes(refused.length);
    expect(warn.mock.calls[0]![1]).toMatch(/^拒绝 bash 的允许规则/);
    expect(policy.matchRule("bash", "python evil.py")).toBeUndefined();
    expect(policy.matchRule("bash", "rm -rf x")?.behavior).toBe("deny");
    expect(policy.matchRule("bash", "npm test")?.behavior).toBe("allow");
    expect(policy.matchRule("bash", "python a.py")?.behavior).toBe("allow");
    expect(policy.isAutoAllowed("bash")).toBe(false);
    await policy.allowAlways("read_file");
    expect(JSON.parse(store.text!).rules).toEqual(rules);
  });

  it.each([
    ["", true],
    ["*", true],
    ["python", true],
    ["python *", true],
    ["bash*", true],
    ["npm test", false],
    ["python a.py", false],
  ])("assertSafeRule(bash allow %j) refuses: %s", (content, refuses) => {
    const check = () => assertSafeRule({ toolName: "bash", content, behavior: "allow", source: "user" });
    if (refuses) expect(check).toThrow(DangerousRuleError);
    else expect(check).not.toThrow();
    // Deny rules and other tools are never refused.
    expect(() => assertSafeRule({ toolName: "bash", content, behavior: "deny", source: "user" })).not.toThrow();
    expect(() => assertSafeRule({ toolName: "read_file", content, behavior: "allow", source: "user" })).not.toThrow();
  });

  it("an unparsable file is logged, kept as a copy, and gives an empty policy", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const store = memoryStore("{ not json");
    const policy = await PermissionPolicy.load(store);
    expect(policy.listAlwaysAllowed()).toEqual([]);
    expect(store.broken).toBe("{ not json");
    expect(warn).toHaveBeenCalledWith("[PermissionPolicy] 解析 permissions.json 失败,使用空策略:", expect.anything());
    await policy.allowAlways("bash");
    expect(store.text).toBe('{\n  "version": 2,\n  "rules": [],\n  "tools": {\n    "bash": "always"\n  }\n}');
  });

  it("revoke removes from both sets and saves only for an always-allowed tool", async () => {
    const store = memoryStore(JSON.stringify({ version: 2, rules: [], tools: { bash: "always" } }));
    const policy = await PermissionPolicy.load(store);
    policy.allowForSession("write_file");
    const before = store.text;
    await policy.revoke("write_file");
    expect(store.text).toBe(before);
    await policy.revoke("bash");
    expect(policy.listAlwaysAllowed()).toEqual([]);
    expect(policy.listSessionAllowed()).toEqual([]);
    expect(JSON.parse(store.text!)).toEqual({ version: 2, rules: [], tools: {} });
  });
});
