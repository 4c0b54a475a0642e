// The export on a machine without git: this file talks to a kelvro-headless of
// its own whose search path holds no git, and records every command it is asked.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { skipReason } from "../test/hosts";
import { ownHost } from "../test/own_host";

vi.hoisted(() => {
  // The setup file connected the platform to the shared host; this file loads it anew.
  vi.resetModules();
});

vi.mock("../platform/ipc", async () =>
  (await import("../test/own_host")).ownHostIpc("headless-without-git", "kelvro-web-nogit-", (env) => ({
    ...env,
    PATH: mkdtempSync(join(tmpdir(), "no-git-path-")),
  })),
);

const { integrationHosts } = await import("../test/hosts");
const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`the export without git${skipReason()}`, () => {
  beforeAll(async () => {
    const { openDatabase } = await import("../shell/db/handle");
    await openDatabase();
  });
  afterAll(async () => {
    await ownHost?.stop();
  });

  it("says how to get git and never asks the host to export; the answer is kept for the run", async () => {
    const { DbHandle } = await import("../shell/db/handle");
    const { conversations, fileHistorySnapshots } = await import("../shell/db/schema");
    const { exportConversationBundle, NO_GIT_TEXT } = await import("./overview");
    const { checkGitAvailable } = await import("../provision/check_git");
    await DbHandle.insert(conversations).values({ id: "conv_1731000000000_nogit", createdAt: 1, updatedAt: 1 });
    await DbHandle.insert(fileHistorySnapshots).values({
      conversationId: "conv_1731000000000_nogit",
      messageId: "u1",
      backupsJson: "{}",
      timestamp: 1,
    });

    await expect(exportConversationBundle("conv_1731000000000_nogit")).rejects.toThrow(
      "git CLI 不在 PATH — 装系统 git（https://git-scm.com/）再试",
    );
    expect(NO_GIT_TEXT).toBe("git CLI 不在 PATH — 装系统 git（https://git-scm.com/）再试");
    expect(await checkGitAvailable()).toBe(false);
    await expect(exportConversationBundle("conv_1731000000000_nogit")).rejects.toThrow(NO_GIT_TEXT);
    expect(ownHost!.commands.filter((c) => c === "marketplace_check_git")).toHaveLength(1);
    expect(ownHost!.commands).not.toContain("file_history_export_bundle");
  });
});
