import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../engine/messages";
import { scriptedProvider, text } from "../engine/tests/helpers";
import type { StreamChunk } from "../engine/stream_types";
import { fakeMemoryStore, memory } from "./fake_memory_store";
import {
  AutoDream,
  CONSOLIDATION_INTERVAL_MS,
  MemoryExtractionService,
  readConsolidationAnswer,
  readExtractionAnswer,
  type ConsolidationClock,
} from "./memory_jobs";
import type { MemoryRecord } from "./types";

const answer = (t: string): StreamChunk[] => [text(t), { kind: "stop", reason: "stop" }];

const turn = (user: string, assistant: string, extra: Partial<ChatMessage> = {}): ChatMessage[] => [
  { id: "m0", role: "user", content: "更早的一轮" },
  { id: "m1", role: "user", content: user },
  { id: "m2", role: "assistant", content: assistant, ...extra },
];

function extraction(reply: string, initial: MemoryRecord[] = []) {
  const { provider, requests } = scriptedProvider([answer(reply)]);
  const store = fakeMemoryStore(initial);
  const scheduled: string[] = [];
  const service = new MemoryExtractionService({ provider, repo: store, embedder: { scheduleEmbed: (id) => void scheduled.push(id) } });
  return { service, store, requests, scheduled };
}

afterEach(() => vi.restoreAllMocks());

describe("memory extraction", () => {
  const LONG_USER = "我在写一篇关于城市交通的毕业论文,导师要求每周交一次进度报告";

  it("sends the turn's transcript once to the small model and saves the first five facts of five characters or more", async () => {
    const facts = ["用户在写毕业论文", "短", "  每周交进度报告  ", "研究城市交通方向", "导师要求严格", "喜欢简洁回答", "第七条不会保存"];
    const { service, store, requests, scheduled } = extraction(JSON.stringify(facts));
    await service.extractAndSave(turn(LONG_USER, "好的,我会帮你规划进度。"), 1);
    expect(requests).toHaveLength(1);
    const request = requests[0]!;
    expect(request).toMatchObject({ modelId: "deepseek-v4-flash", temperature: 0 });
    expect(request.tools).toBeUndefined();
    expect(request.messages).toHaveLength(1);
    expect(request.messages[0]).toMatchObject({ id: "mem_ext_user", role: "user" });
    const prompt = String(request.messages[0]!.content);
    expect(prompt).toContain(`── 对话内容 ──\n用户: ${LONG_USER}\n\nAI: 好的,我会帮你规划进度。\n\n── 对话结束 ──\n\nJSON 数组:`);
    expect(prompt).not.toContain("更早的一轮");
    // Six facts past the short one: the first five taken, of which "短" is skipped.
    const saved = [...store.rows.values()];
    expect(saved.map((m) => m.content)).toEqual(["用户在写毕业论文", "每周交进度报告", "研究城市交通方向", "导师要求严格"]);
    for (const m of saved) {
      expect(m).toMatchObject({ type: "user", description: "auto", pinned: false, embedding: null });
      expect(m.id).toMatch(/^mem_auto_\d+_[0-9a-z]{5}$/);
    }
    expect(scheduled).toEqual(saved.map((m) => m.id));
  });

  it.each<[string, ChatMessage[]]>([
    ...["save_memory", "update_memory", "delete_memory"].map((name): [string, ChatMessage[]] => [
      `a turn that called ${name}`,
      turn(LONG_USER, "已处理", { toolCalls: [{ id: "c", name, argumentsJson: "{}" }] }),
    ]),
    ["a transcript under 30 characters", turn("你好", "你好!")],
    ["a turn without user or assistant messages", [{ id: "t", role: "tool", toolCallId: "c", content: "x".repeat(100) } satisfies ChatMessage]],
  ])("%s makes no request", async (_label, messages) => {
    const { service, requests, store } = extraction('["不应保存的事实"]');
    await service.extractAndSave(messages, 1);
    expect(requests).toHaveLength(0);
    expect(store.rows.size).toBe(0);
  });

  it("keeps only the last 2000 characters of a long transcript", async () => {
    const { service, requests } = extraction("[]");
    await service.extractAndSave(turn("开头" + "长".repeat(3000), "结尾的回答"), 1);
    const prompt = String(requests[0]!.messages[0]!.content);
    const transcript = prompt.slice(prompt.indexOf("── 对话内容 ──\n") + "── 对话内容 ──\n".length, prompt.indexOf("\n── 对话结束 ──"));
    expect(transcript).toHaveLength(2000);
    expect(transcript.endsWith("AI: 结尾的回答\n")).toBe(true);
  });

  it("logs a failing request or save and never throws", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { service, store } = extraction('["用户喜欢喝绿茶","用户住在杭州市"]');
    store.failWhen("save", (_id, record) => record?.content === "用户住在杭州市");
    await expect(service.extractAndSave(turn(LONG_USER, "好的"), 1)).resolves.toBeUndefined();
    expect([...store.rows.values()].map((m) => m.content)).toEqual(["用户喜欢喝绿茶"]);
    expect(warn).toHaveBeenCalledWith("[MemoryExtractionService] 提取失败:", expect.any(Error));
  });
});

describe("reading the answers", () => {
  it.each([
    ['["事实一号","事实二号"]', ["事实一号", "事实二号"]],
    ['```json\n["事实一号","事实二号"]\n```', ["事实一号", "事实二号"]],
    ['好的:\n["事实一号", 3, "  ", null, "事实二号"] 完毕', ["事实一号", "事实二号"]],
    ['{"facts": "不是数组"}', []],
    ["[不是 JSON]", []],
    ["", []],
  ])("extraction %j", (raw, facts) => {
    expect(readExtractionAnswer(raw)).toEqual(facts);
  });

  it("consolidation keeps objects whose name, type and content are strings", () => {
    const raw = '```\n[{"name":"a","type":"user","content":"c"},{"name":"b","type":1,"content":"c"},"x",{"name":"d","type":"zz","content":"e"}]\n```';
    expect(readConsolidationAnswer(raw)).toEqual([
      { name: "a", type: "user", content: "c" },
      { name: "d", type: "zz", content: "e" },
    ]);
  });
});

function clock(initial: string | null = null): ConsolidationClock & { value: string | null } {
  const c = {
    value: initial,
    read: () => Promise.resolve(c.value),
    write: (v: string) => {
      c.value = v;
      return Promise.resolve();
    },
  };
  return c;
}

function dream(memories: MemoryRecord[], reply: string, time = clock()) {
  const { provider, requests } = scriptedProvider([answer(reply)]);
  const store = fakeMemoryStore(memories);
  const scheduled: string[] = [];
  const job = new AutoDream({ provider, repo: store, embedder: { scheduleEmbed: (id) => void scheduled.push(id) }, clock: time });
  return { job, store, requests, scheduled, time };
}

const unpinned = (n: number) => Array.from({ length: n }, (_, i) => memory({ name: `记忆${i}` }));
const pinnedOnes = () => [memory({ name: "置顶甲", pinned: true }), memory({ name: "置顶乙", pinned: true })];
const MERGED = JSON.stringify([
  { name: "合并后的习惯", type: "teaching", content: "用户早上写作" },
  { name: "x".repeat(130), type: "friend", content: "未知类型" },
]);

describe("consolidation", () => {
  it("with 9 unpinned memories (and pinned ones) makes no request", async () => {
    const { job, requests } = dream([...unpinned(9), ...pinnedOnes()], MERGED);
    await job.maybeConsolidate();
    expect(requests).toHaveLength(0);
  });

  it("runs with 10 unpinned and no stored time; an answer of [] deletes nothing and stores no time", async () => {
    const { job, requests, store, time } = dream(unpinned(10), "[]");
    await job.maybeConsolidate();
    expect(requests).toHaveLength(1);
    expect(store.rows.size).toBe(10);
    expect(time.value).toBeNull();
  });

  it.each([
    ["an hour ago", () => String(Date.now() - 3_600_000), 0],
    ["a day ago", () => String(Date.now() - CONSOLIDATION_INTERVAL_MS - 1), 1],
    ["not an integer", () => "1.5e3x", 1],
  ])("with the last run %s asks %i times", async (_label, stamp, asked) => {
    const { job, requests } = dream(unpinned(10), "[]", clock(stamp()));
    await job.maybeConsolidate();
    expect(requests).toHaveLength(asked);
  });

  it("replaces the unpinned memories by the answer, never sends or deletes pinned ones, and stores the time", async () => {
    const old = unpinned(10);
    const pins = pinnedOnes();
    const { job, requests, store, time, scheduled } = dream([...old, ...pins], MERGED);
    vi.spyOn(console, "info").mockImplementation(() => {});
    await job.maybeConsolidate();
    const request = requests[0]!;
    expect(request.messages[0]).toMatchObject({ id: "dream_user", role: "user" });
    const prompt = String(request.messages[0]!.content);
    expect(prompt).toContain("── 记忆列表 ──\n[1] name:");
    expect(prompt).toContain("[10] name:");
    expect(prompt).not.toContain("置顶");
    const left = [...store.rows.values()];
    expect(left.filter((m) => m.pinned).map((m) => m.id)).toEqual(pins.map((m) => m.id));
    const merged = left.filter((m) => !m.pinned);
    expect(merged.map((m) => [m.name, m.type, m.description])).toEqual([
      ["合并后的习惯", "teaching", "consolidated"],
      ["x".repeat(120), "user", "consolidated"],
    ]);
    expect(new Set(merged.map((m) => m.createdAt)).size).toBe(1);
    expect(time.value).toBe(String(merged[0]!.createdAt));
    expect(scheduled).toEqual(merged.map((m) => m.id));
    // The merged entries are saved before any old one is deleted.
    const firstDelete = store.log.findIndex((l) => l.startsWith("delete"));
    expect(store.log.slice(0, firstDelete)).toEqual(merged.map((m) => `save ${m.id}`));
  });

  it("a save failing part-way keeps every old memory and stores no time", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const old = unpinned(10);
    const { job, store, time } = dream(old, MERGED);
    store.failWhen("save", (_id, record) => record?.type === "user");
    await job.maybeConsolidate();
    for (const m of old) expect(store.rows.has(m.id)).toBe(true);
    expect(time.value).toBeNull();
    expect(console.warn).toHaveBeenCalledWith("[autoDream] 整理失败:", expect.any(Error));
  });

  it("a delete failing part-way leaves the merged entries beside what is left of the old ones, and no time", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const old = unpinned(10);
    const { job, store, time } = dream(old, MERGED);
    store.failWhen("delete", (id) => id === old[5]!.id);
    await job.maybeConsolidate();
    expect([...store.rows.values()].filter((m) => m.description === "consolidated")).toHaveLength(2);
    expect(store.rows.has(old[5]!.id)).toBe(true);
    expect(time.value).toBeNull();
  });
});
