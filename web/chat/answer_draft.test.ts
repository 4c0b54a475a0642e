import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../engine/messages";
import { AnswerDraft, type DraftColumns, type DraftStore } from "./answer_draft";

/** A store that keeps rows in order, as the messages table would. */
function memoryStore() {
  const rows: { id: string; content: string | null; marks: string | null }[] = [];
  const writes: string[] = [];
  const store: DraftStore = {
    async save(c: DraftColumns, first: boolean) {
      writes.push(first ? `insert ${c.content}` : `update ${c.content}`);
      if (first) rows.push({ id: c.id, content: c.content, marks: c.tool_calls_json });
      else Object.assign(rows.find((r) => r.id === c.id)!, { content: c.content });
    },
    async replace(draftId: string, message: ChatMessage) {
      writes.push(`replace ${draftId === "" ? "-" : "draft"}`);
      const row = { id: message.id, content: typeof message.content === "string" ? message.content : null, marks: null };
      const at = rows.findIndex((r) => r.id === draftId);
      if (at >= 0) rows[at] = row;
      else rows.push(row);
    },
  };
  return { rows, writes, store };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("AnswerDraft", () => {
  it("writes at most once per interval, sooner for a large piece, and the finished message takes its row", async () => {
    let now = 0;
    const { rows, writes, store } = memoryStore();
    const draft = new AnswerDraft(store, { intervalMs: 1000, saveChars: 10, now: () => now });
    draft.appendText("一");
    await tick();
    draft.appendText("二");
    draft.appendText("三");
    await tick();
    expect(writes).toEqual(["insert 一"]);
    draft.appendText("四五六七八九十甲乙丙");
    await tick();
    expect(writes).toEqual(["insert 一", "update 一二三四五六七八九十甲乙丙"]);
    expect(rows).toEqual([{ id: expect.any(String), content: "一二三四五六七八九十甲乙丙", marks: '{"interrupted":true}' }]);

    now = 500;
    draft.appendText("丁");
    await draft.settle({ id: "msg_1_abcd", role: "assistant", content: "完整的回答" });
    expect(rows).toEqual([{ id: "msg_1_abcd", content: "完整的回答", marks: null }]);

    // The next answer starts a row of its own; a message without a draft is simply added.
    await draft.settle({ id: "msg_2_abcd", role: "assistant", content: "调用工具" });
    now = 5000;
    draft.appendReasoning("想");
    draft.appendText("第二段");
    await tick();
    await draft.flush();
    expect(rows.map((r) => r.content)).toEqual(["完整的回答", "调用工具", "第二段"]);
    expect(writes.slice(2)).toEqual(["replace draft", "replace -", "insert ", "update 第二段"]);
  });

  it("flushes what the interval held back when the turn ends without a message", async () => {
    let now = 0;
    const { rows, store } = memoryStore();
    const draft = new AnswerDraft(store, { intervalMs: 60_000, saveChars: 1000, now: () => now });
    draft.appendText("开头");
    await tick();
    now = 10;
    draft.appendText("以及后文");
    await tick();
    expect(rows.map((r) => r.content)).toEqual(["开头"]);
    await draft.flush();
    expect(rows.map((r) => [r.content, r.marks])).toEqual([["开头以及后文", '{"interrupted":true}']]);
  });
});
