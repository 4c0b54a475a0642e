// The rewind dialog in a DOM, over the real host: real files, the conversation's
// real file history and the conversation store's truncation.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { act, cleanup, fireEvent, render, waitFor, within } from "@testing-library/react";
import { and, eq } from "drizzle-orm";
import { builtinEnvironments } from "vitest/runtime";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { truncateFromMessage } from "../chat/conversation_store";
import { deferred } from "../engine/tests/helpers";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, messages } from "../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { uniqueId } from "../test/unique_id";
import { getFileHistory } from ".";
import { RewindDialog, type RewindResult } from "./rewind_dialog";

const enabled = integrationHosts() !== null;
const db = DbHandle;

/** A conversation in a folder of its own with the user message "m1" ("改一下") and an answer after it. */
async function conversationWithMessage() {
  const conv = uniqueId("conv");
  const workdir = join(requireHosts().home, "Documents", "kelvro", "fh-rewind", conv);
  mkdirSync(workdir, { recursive: true });
  await db.insert(conversations).values({ id: conv, createdAt: 1, updatedAt: 1, workdirPath: workdir });
  await db.insert(messages).values([
    { id: `${conv}-m0`, conversationId: conv, position: 0, role: "user", content: "前一条", createdAt: 1 },
    { id: `${conv}-m1`, conversationId: conv, position: 1, role: "user", content: "改一下", createdAt: 2 },
    { id: `${conv}-m2`, conversationId: conv, position: 2, role: "assistant", content: "好的", createdAt: 3 },
  ]);
  const at = (name: string) => join(workdir, name);
  return {
    conv,
    messageId: `${conv}-m1`,
    at,
    write: (name: string, text: string) => writeFileSync(at(name), text),
    read: (name: string) => readFileSync(at(name), "utf8"),
    history: () => getFileHistory(conv, workdir),
    storedIds: async () =>
      (await db.select({ id: messages.id }).from(messages).where(eq(messages.conversationId, conv)).orderBy(messages.position)).map((m) => m.id),
  };
}

function open(conv: string, messageId: string, truncate = truncateFromMessage) {
  const events: string[] = [];
  const results: RewindResult[] = [];
  render(
    <RewindDialog
      open
      conversationId={conv}
      messageId={messageId}
      onClose={() => events.push("close")}
      onCompleted={(r) => {
        events.push(`completed:${r.kind}`);
        results.push(r);
      }}
      truncateFromUserMessage={truncate}
    />,
  );
  return { events, results };
}

// The DOM is laid out only once the tests start, after the testing library was loaded.
const screen = () => within(document.body);

const button = (name: string) => screen().getByRole<HTMLButtonElement>("button", { name });

async function statusReads(text: string) {
  await waitFor(() => expect(screen().getByRole("status").textContent).toBe(text), { timeout: 20_000 });
}

describe.skipIf(!enabled)(`the rewind dialog${skipReason()}`, () => {
  let teardown: (() => unknown) | undefined;
  beforeAll(async () => {
    // The platform already holds its connection to the host; the page's DOM comes now.
    const dom = await builtinEnvironments.jsdom.setup(globalThis, { jsdom: { url: "http://localhost/" } });
    teardown = () => dom.teardown(globalThis);
    await openDatabase();
  });
  afterEach(() => cleanup());
  afterAll(async () => {
    // A commit outside `act` (one a `waitFor` saw) leaves React's flush of its effects queued
    // for the next turn of the event loop, and that flush reads `window`: it runs first.
    await new Promise((resolve) => setImmediate(resolve));
    await teardown?.();
  });

  it("without a snapshot offers only the edit, which cuts the conversation and hands the text back", async () => {
    const c = await conversationWithMessage();
    const { events, results } = open(c.conv, c.messageId);
    await statusReads("本消息无 file-history 快照，无文件可还原。");
    expect(button("仅还原文件").disabled).toBe(true);
    fireEvent.click(button("编辑重发"));
    await waitFor(() => expect(events).toEqual(["completed:rewound-and-edited", "close"]), { timeout: 20_000 });
    expect(results[0]).toEqual({ kind: "rewound-and-edited", filesChanged: [], anchorMessageId: null, text: "改一下" });
    expect(await c.storedIds()).toEqual([`${c.conv}-m0`]);
  });

  it("with unchanged files still runs the restore step under the edit button", async () => {
    const c = await conversationWithMessage();
    c.write("a.txt", "same\n");
    const history = await c.history();
    await history.makeSnapshot(c.messageId);
    await history.trackEdit(c.at("a.txt"));
    const { events, results } = open(c.conv, c.messageId);
    await statusReads("当前文件状态跟此消息发出时一致，无文件需还原。");
    expect(button("仅还原文件").disabled).toBe(true);
    expect(screen().queryByText(/还原前会备份当前状态作锚点/)).toBeNull();
    fireEvent.click(button("编辑重发"));
    await waitFor(() => expect(events).toEqual(["completed:rewound-and-edited", "close"]), { timeout: 20_000 });
    const result = results[0] as Extract<RewindResult, { kind: "rewound-and-edited" }>;
    expect(result.filesChanged).toEqual([]);
    expect(result.anchorMessageId).toMatch(/^rewind-anchor-\d+$/);
    expect(history.snapshots.map((s) => s.messageId)).toEqual([c.messageId, result.anchorMessageId]);
  });

  it("tells the counts and restores the files only, leaving the conversation", async () => {
    const c = await conversationWithMessage();
    c.write("a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n");
    c.write("b.txt", "x\ny\n");
    const history = await c.history();
    await history.makeSnapshot(c.messageId);
    await history.trackEdit(c.at("a.txt"));
    await history.trackEdit(c.at("b.txt"));
    c.write("a.txt", "");
    c.write("b.txt", "p\nq\nr\n");

    const { events, results } = open(c.conv, c.messageId);
    await statusReads("将影响 2 个文件，约 +10 / -3 行。具体差异见「设置 → 文件改动总览」。");
    screen().getByText("还原前会备份当前状态作锚点。IDE / 外部工具改过但 YQ 没碰过的文件不在 backup，会丢失。");
    expect(button("还原 + 编辑重发").disabled).toBe(false);
    fireEvent.click(button("仅还原文件"));
    await waitFor(() => expect(events).toEqual(["completed:rewound", "close"]), { timeout: 20_000 });
    expect(results[0]).toEqual({ kind: "rewound", filesChanged: ["a.txt", "b.txt"], anchorMessageId: expect.stringMatching(/^rewind-anchor-/) });
    expect([c.read("a.txt"), c.read("b.txt")]).toEqual(["1\n2\n3\n4\n5\n6\n7\n8\n", "x\ny\n"]);
    expect(await c.storedIds()).toHaveLength(3);
  });

  it("ignores Escape and cancel while an action runs, then completes; cancels when idle", async () => {
    const c = await conversationWithMessage();
    const gate = deferred<void>();
    const { events } = open(c.conv, c.messageId, async (conv, id) => {
      await gate.promise;
      return truncateFromMessage(conv, id);
    });
    await statusReads("本消息无 file-history 快照，无文件可还原。");
    fireEvent.click(button("编辑重发"));
    await waitFor(() => expect(button("取消").disabled).toBe(true));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    fireEvent.click(button("关闭"));
    fireEvent.click(button("编辑重发"));
    expect(events).toEqual([]);
    await act(async () => gate.resolve());
    await waitFor(() => expect(events).toEqual(["completed:rewound-and-edited", "close"]), { timeout: 20_000 });
    cleanup();

    const again = open(c.conv, `${c.conv}-m0`);
    await statusReads("本消息无 file-history 快照，无文件可还原。");
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(again.events).toEqual(["close", "completed:cancelled"]);
  });

  it("keeps the restore and stays open when the message went away meanwhile", async () => {
    const c = await conversationWithMessage();
    c.write("a.txt", "old\n");
    const history = await c.history();
    await history.makeSnapshot(c.messageId);
    await history.trackEdit(c.at("a.txt"));
    c.write("a.txt", "new\n");
    const { events } = open(c.conv, c.messageId);
    await statusReads("将影响 1 个文件，约 +1 / -1 行。具体差异见「设置 → 文件改动总览」。");
    await db.delete(messages).where(and(eq(messages.conversationId, c.conv), eq(messages.id, c.messageId)));
    fireEvent.click(button("还原 + 编辑重发"));
    await waitFor(() => expect(screen().getByRole("alert").textContent).toBe("无法定位此 user 消息（可能已被删 / 不是 user role）"), {
      timeout: 20_000,
    });
    expect(events).toEqual([]);
    expect(c.read("a.txt")).toBe("old\n");
    expect([button("仅还原文件").disabled, button("还原 + 编辑重发").disabled, button("取消").disabled]).toEqual([true, true, false]);
  });

  it("shows a failing lookup in the dialog", async () => {
    open("", "m1");
    await waitFor(() => expect(screen().getByRole("alert").textContent).toBe("conversationId 不能为空"), { timeout: 20_000 });
    expect(button("编辑重发").disabled).toBe(true);
  });
});
