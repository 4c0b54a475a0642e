// "permissions.json" through the real host's file service, and a desktop
// notification through the real notification service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { exists, readTextFile, remove, writeTextFile } from "../../platform/fs";
import { invoke } from "../../platform/ipc";
import { appLocalDataDir, join } from "../../platform/path";
import { createPushNotificationTool } from "../../tools/planning";
import { CitationStore } from "../citations";
import { BROKEN_POLICY_FILE, POLICY_FILE, PermissionPolicy } from "../permissions";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { WorkdirLocator } from "../workdir";
import { workdirFiles } from "../workdir_files";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`permissions.json through the host${skipReason()}`, () => {
  let file = "";
  let broken = "";
  beforeEach(async () => {
    requireHosts();
    const dir = await appLocalDataDir();
    file = await join(dir, POLICY_FILE);
    broken = await join(dir, BROKEN_POLICY_FILE);
    for (const path of [file, broken]) if (await exists(path)) await remove(path);
  });
  afterEach(() => vi.restoreAllMocks());

  it("a missing file gives an empty policy, and the first grant creates the file", async () => {
    const policy = await PermissionPolicy.load();
    expect(policy.listAlwaysAllowed()).toEqual([]);
    expect(await exists(file)).toBe(false);
    await policy.allowAlways("bash");
    expect(await readTextFile(file)).toBe('{\n  "version": 2,\n  "rules": [],\n  "tools": {\n    "bash": "always"\n  }\n}');
  });

  it("an unparsable file is logged, kept as permissions.json.broken, and gives an empty policy", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await writeTextFile(file, '{"tools": {"bash": "always"');
    const policy = await PermissionPolicy.load();
    expect(policy.listAlwaysAllowed()).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[PermissionPolicy] 解析 permissions.json 失败,使用空策略:", expect.anything());
    expect(await readTextFile(broken)).toBe('{"tools": {"bash": "always"');
    await policy.allowAlways("grep_files");
    expect(JSON.parse(await readTextFile(file))).toEqual({ version: 2, rules: [], tools: { grep_files: "always" } });
    expect(await readTextFile(broken)).toBe('{"tools": {"bash": "always"');
  });

  it("ignores values other than always and writes the rules back unchanged, byte for byte", async () => {
    const rules = [
      { toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny", source: "user" },
      { toolName: "bash", behavior: "sometimes", source: "user" },
    ];
    await writeTextFile(file, JSON.stringify({ version: 2, rules, tools: { read_file: "always", bash: "yes", web_fetch: null } }));
    const policy = await PermissionPolicy.load();
    expect(policy.listAlwaysAllowed()).toEqual(["read_file"]);
    expect(policy.matchRule("bash", "rm -rf x")?.behavior).toBe("deny");
    await policy.allowAlways("write_file");
    await policy.revoke("read_file");
    const expected = JSON.stringify({ version: 2, rules, tools: { write_file: "always" } }, null, 2);
    expect(await readTextFile(file)).toBe(expected);
    expect((await PermissionPolicy.load()).listAlwaysAllowed()).toEqual(["write_file"]);
  });
});

describe.skipIf(!enabled)(`push_notification through the host${skipReason()}`, () => {
  it("shows the first 100 characters of the title and the body", async () => {
    const before = await invoke<{ title: string; body: string }[]>("headless_notifications");
    const tool = createPushNotificationTool();
    const title = "构".repeat(150);
    const ctx = {
      conversationId: "conv_1",
      userId: "default",
      signal: new AbortController().signal,
      citationStore: new CitationStore(),
      discoveredTools: new Set<string>(),
      currentAssistantMessageId: "msg_1",
      depth: 0,
      files: workdirFiles(new WorkdirLocator(), "conv_1"),
    };
    const events = [];
    for await (const e of tool.call({ title, body: "报告已生成" }, ctx)) events.push(e);
    expect(events).toEqual([{ type: "final", content: `通知已发送:「${"构".repeat(100)}」`, isError: false }]);
    const after = await invoke<{ title: string; body: string }[]>("headless_notifications");
    expect(after.slice(before.length)).toEqual([{ title: "构".repeat(100), body: "报告已生成" }]);
  });
});
