import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setConversationDb } from "./conversation_store";
import { createFakeConversationDb } from "./fake_conversation_db";
import { attachmentsByMessage, retryRequest, useChat } from "./bindings";
import { runChatTurn, type MessageRow } from "./chat_service";
import { loadCitationStore } from "./citation_persistence";
import { cancelTurn, getStreamState, patchStreamState } from "../shell/models/stream_state";
import { blocksFor } from "./blocks";

let fake: ReturnType<typeof createFakeConversationDb>;

beforeEach(() => {
  fake = createFakeConversationDb([{ id: "conv_a", title: "新对话", created_at: 1, updated_at: 1 }]);
  setConversationDb(fake.db);
});
afterEach(() => {
  cleanup();
  setConversationDb();
});

const settings = { model: "test-small", reasoningEffort: "off" as const };
// The page passes its stored list; a new empty array on every render would rebuild the blocks each time.
const NO_HISTORY: MessageRow[] = [];

function row(id: string, role: string, attachmentsJson: string | null, content = "x"): MessageRow {
  return {
    id,
    conversationId: "conv_a",
    position: 0,
    role,
    content,
    contentBlocksJson: null,
    attachmentsJson,
    reasoningContent: null,
    toolCallId: null,
    toolCallsJson: null,
    createdAt: 1,
  };
}

describe("bad input", () => {
  it("a blank send does nothing; an empty conversation id fails", async () => {
    const request = { conversationId: "conv_a", text: "  \n ", mentions: [], attachments: [], settings };
    await runChatTurn(request);
    expect(fake.queries).toEqual([]);
    expect(getStreamState("conv_a").isSending).toBe(false);
    await expect(runChatTurn({ ...request, conversationId: "", text: "你好" })).rejects.toThrow("conversationId 不能为空");
  });

  it("useChat's send trims, and does nothing for blank text or without a conversation", async () => {
    const { result } = renderHook(() => useChat({ convId: null, settings, history: [] }));
    expect(result.current.blocks).toEqual([]);
    await act(() => result.current.send("你好", [], null, []));
    await act(() => result.current.send("   ", [], "conv_a", []));
    expect(fake.queries).toEqual([]);
  });

  it("attachments of rows whose JSON does not parse, or is not a non-empty list, are none", () => {
    const file = { name: "a.txt", ext: "txt", absPath: "/w/a.txt" };
    const map = attachmentsByMessage([
      row("ok", "user", JSON.stringify([file])),
      row("broken", "user", "[{"),
      row("object", "user", '{"name":"a"}'),
      row("empty", "user", "[]"),
      row("none", "user", null),
      row("assistant", "assistant", JSON.stringify([file])),
    ]);
    expect([...map]).toEqual([["ok", [file]]]);
  });

  it("a failing citation load gives an empty store numbered from 1", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake.failNext(/next_citation_id/, "database is locked");
    const store = await loadCitationStore("conv_a");
    expect(store.nextId).toBe(1);
    expect(store.length).toBe(0);
    expect(warn).toHaveBeenCalledWith("[chat] 加载 citationStore 失败,用空 store:", "database is locked");
  });
});

describe("running a failed turn again", () => {
  const marked = (r: MessageRow, turn: string | null): MessageRow => ({ ...r, toolCallsJson: turn === null ? null : JSON.stringify({ turn }) });
  const file = { name: "a.txt", ext: "txt", absPath: "/w/a.txt" };
  const earlier = [row("u1", "user", null, "早先"), row("a1", "assistant", null, "答")];

  it.each<[string, MessageRow[], string, boolean]>([
    ["the last user message, failed", [...earlier, marked(row("u2", "user", null, "再问"), "failed")], "u2", true],
    ["the last user message of a turn that never ended, with what it left after it", [...earlier, marked(row("u2", "user", null, "再问"), "pending"), row("a2", "assistant", null, "半")], "u2", true],
    ["a failed message that a later one followed", [marked(row("u1", "user", null, "早先"), "failed"), row("u2", "user", null, "后来")], "u1", false],
    ["a stopped message", [...earlier, marked(row("u2", "user", null, "再问"), "stopped")], "u2", false],
    ["a message whose turn ended well", [...earlier, row("u2", "user", null, "再问")], "u2", false],
    ["an answer", [...earlier, marked(row("u2", "user", null, "再问"), "failed")], "a1", false],
  ])("%s", (_name, rows, id, offered) => {
    const again = retryRequest(rows, id);
    if (!offered) {
      expect(again).toBeNull();
      return;
    }
    expect(again).toMatchObject({ text: "再问", mentions: [], attachments: [], retryOf: rows[2] });
  });

  it("takes the text of a stored block list, the mentions in it and the stored files", () => {
    const stored: MessageRow = {
      ...marked(row("u1", "user", JSON.stringify([file]), ""), "failed"),
      content: null,
      contentBlocksJson: JSON.stringify([
        { type: "text", text: "看 [[m:i:it_1|报告]]" },
        { type: "image", source: { type: "base64", media_type: "image/png", data: "AA" } },
      ]),
    };
    expect(retryRequest([stored], "u1")).toMatchObject({
      text: "看 [[m:i:it_1|报告]]",
      mentions: [{ kind: "item", itemId: "it_1", name: "报告" }],
      attachments: [file],
    });
  });
});

describe("opening a conversation", () => {
  it("rebuilds the blocks from the stored rows with their files, estimates the tokens, and starts a switched-to conversation empty", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const file = { name: "a.txt", ext: "txt", absPath: "/w/a.txt" };
    const history = [row("m1", "user", JSON.stringify([file]), "你好呀"), row("m2", "assistant", null, "一二三四五六七八九")];
    patchStreamState("conv_a", { stats: { chars: 3, stopReason: "stop" } });
    const { result, rerender } = renderHook((props: { convId: string; history: MessageRow[] }) => useChat({ ...props, settings }), {
      initialProps: { convId: "conv_a", history },
    });
    await waitFor(() => expect(result.current.stats?.inputTokens).toBe(3));
    expect(result.current.stats).toEqual({ chars: 3, stopReason: "stop", inputTokens: 3 });
    expect(result.current.blocks.map((b) => b.kind)).toEqual(["user", "text"]);
    expect(result.current.blocks[0]).toMatchObject({ text: "你好呀", messageId: "m1", files: [file] });
    const version = result.current.blocksVersion;

    // The same history again is not rebuilt.
    rerender({ convId: "conv_a", history });
    expect(result.current.blocksVersion).toBe(version);

    blocksFor("conv_b").addUserMessage("旧的", "old");
    rerender({ convId: "conv_b", history: [] });
    await waitFor(() => expect(result.current.blocks).toEqual([]));
    expect(result.current.stats).toBeNull();

    act(() => result.current.onBlockToggle());
    expect(getStreamState("conv_b").blocksVersion).toBeGreaterThan(0);
    patchStreamState("conv_b", { error: "[x] y" });
    act(() => result.current.clearError());
    expect(result.current.error).toBeNull();
  });

  it("draws none of what the list held at the last visit while the rows are read, and reads the citations once per opening", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const citationReads = () => fake.queries.filter((q) => q.includes('from "citations"')).length;
    // What the list showed when the conversation was last left; one message was removed since.
    blocksFor("conv_a").addUserMessage("已删除的问题", "m0");
    blocksFor("conv_a").addUserMessage("你好呀", "m1");
    // The user texts of every drawing, in order.
    const drawn: string[][] = [];
    const { result, rerender } = renderHook(
      (props: { history: MessageRow[] | null }) => {
        const chat = useChat({ convId: "conv_a", settings, ...props });
        drawn.push(chat.blocks.map((b) => (b.kind === "user" ? b.text : b.kind)));
        return chat;
      },
      { initialProps: { history: null as MessageRow[] | null } },
    );
    await act(async () => undefined);
    expect(drawn.flat()).toEqual([]);
    expect(citationReads()).toBe(0);

    const history = [row("m1", "user", null, "你好呀")];
    rerender({ history });
    await waitFor(() => expect(result.current.blocks.map((b) => (b.kind === "user" ? b.text : b.kind))).toEqual(["你好呀"]));
    expect(drawn.flat()).not.toContain("已删除的问题");
    await waitFor(() => expect(citationReads()).toBe(1));
    await act(async () => undefined);
    expect(citationReads()).toBe(1);
  });
});

describe("a running turn", () => {
  it("shows the user's message in the send's own task when no image is to be read, and after the read when one is", async () => {
    const shownNow = (text: string, attachments: { name: string; ext: string; absPath: string }[]) => {
      const id = `conv_${text}`;
      const run = runChatTurn({ conversationId: id, text, mentions: [], attachments, settings });
      const shown = blocksFor(id).blocks.flatMap((b) => (b.kind === "user" ? [b.text] : []));
      cancelTurn(id);
      return { shown, run };
    };
    const withFile = shownNow("文件", [{ name: "b.pdf", ext: "pdf", absPath: "/w/b.pdf" }]);
    const withImage = shownNow("图片", [{ name: "a.png", ext: "png", absPath: "/w/a.png" }]);
    expect(withFile.shown).toEqual(["文件"]);
    expect(withImage.shown).toEqual([]);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await Promise.all([withFile.run, withImage.run]);
    expect(blocksFor("conv_图片").blocks.flatMap((b) => (b.kind === "user" ? [b.text] : []))).toEqual(["图片"]);
  });

  it("counts from the send on: while the turn is prepared and while it streams", () => {
    const { result } = renderHook(() => useChat({ convId: "conv_run", history: NO_HISTORY, settings }));
    expect(result.current.streaming).toBe(false);
    act(() => patchStreamState("conv_run", { isSending: true }));
    expect(result.current.streaming).toBe(true);
    act(() => patchStreamState("conv_run", { streaming: true }));
    expect(result.current.streaming).toBe(true);
    act(() => patchStreamState("conv_run", { isSending: false, streaming: false }));
    expect(result.current.streaming).toBe(false);
  });
});
