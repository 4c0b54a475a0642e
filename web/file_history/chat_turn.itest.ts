// A chat turn through the real host takes the file-history snapshot of its user
// message, with the turn hook the file history installs when it loads.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { and, eq } from "drizzle-orm";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { runChatTurn } from "../chat/chat_service";
import { createConversation } from "../chat/conversation_store";
import { initApiClient } from "../shell/api/client";
import { DbHandle, openDatabase } from "../shell/db/handle";
import { conversations, fileHistorySnapshots, messages } from "../shell/db/schema";
import { signedInTokens } from "../test/accounts";
import { addScripts, resetBackend, holdBackendAlone } from "../test/backend_control";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { getFileHistory } from ".";

await holdBackendAlone();

const enabled = integrationHosts() !== null;
const db = DbHandle;

describe.skipIf(!enabled)(`file history in a chat turn${skipReason()}`, () => {
  beforeAll(async () => {
    await openDatabase();
    initApiClient({ storage: await signedInTokens(), onForceLogout: () => {} });
  });
  beforeEach(async () => {
    await resetBackend();
  });

  it("each sent message gets its snapshot before the agent runs, covering the files tracked so far", async () => {
    const workdir = join(requireHosts().home, "Documents", "kelvro", "fh-chat", String(Date.now()));
    mkdirSync(workdir, { recursive: true });
    const id = await createConversation("文件", workdir);
    const send = async (text: string) => {
      await addScripts({ path: "/api/aiproxy/stream", match: { bodyContains: "你是 AI 助手" }, steps: [{ text: "好" }, { stop: "stop" }] });
      await runChatTurn({
        conversationId: id,
        text,
        mentions: [],
        attachments: [],
        settings: { model: "test-small", reasoningEffort: "off" },
      });
    };
    await send("第一条");
    writeFileSync(join(workdir, "a.txt"), "1");
    await (await getFileHistory(id, workdir)).trackEdit(join(workdir, "a.txt"));
    writeFileSync(join(workdir, "a.txt"), "2");
    await send("第二条");

    const users = await db
      .select({ id: messages.id })
      .from(messages)
      .where(and(eq(messages.conversationId, id), eq(messages.role, "user")))
      .orderBy(messages.position);
    const rows = await db.select().from(fileHistorySnapshots).where(eq(fileHistorySnapshots.conversationId, id));
    expect(rows.map((r) => r.messageId)).toEqual(users.map((u) => u.id));
    const second = rows.find((r) => r.messageId === users[1]!.id)!;
    expect(Object.keys(JSON.parse(second.backupsJson))).toEqual(["a.txt"]);
    expect((await db.select().from(conversations).where(eq(conversations.id, id))).length).toBe(1);
  });
});
