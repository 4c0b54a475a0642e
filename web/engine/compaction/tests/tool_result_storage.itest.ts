// The persisted-result store and `read_tool_result` against the host's real
// path and file services (the host's documents folder is a temporary one).
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { createConversation } from "../../conversation";
import type { ChatMessage } from "../../messages";
import { collect } from "../../tests/helpers";
import type { ToolContext } from "../../tool";
import { runToolStream } from "../../tool_pipeline";
import { CitationStore } from "../../citations";
import { integrationHosts, requireHosts, skipReason } from "../../../test/hosts";
import { path } from "../../../platform";
import { createReadToolResultTool, READ_TOOL_RESULT_MAX_CHARS } from "../read_tool_result";
import { MAX_PERSISTED_CHARS, persistedCutMark, ToolResultStorage } from "../tool_result_storage";
import { WorkdirLocator } from "../../workdir";
import { workdirFiles } from "../../workdir_files";

const enabled = integrationHosts() !== null;
let root = "";
let storage: ToolResultStorage;

function context(): ToolContext {
  return {
    conversationId: "conv_itest",
    userId: "u",
    signal: new AbortController().signal,
    citationStore: new CitationStore(1),
    discoveredTools: new Set(),
    currentAssistantMessageId: "a",
    depth: 0,
    files: workdirFiles(new WorkdirLocator(), "conv_itest"),
  };
}

/** One call of read_tool_result through the whole pipeline, as the engine runs it. */
async function readThroughPipeline(input: Record<string, unknown>, callId = "call_read") {
  const tool = createReadToolResultTool(storage);
  const conversation = createConversation({ id: "conv_itest" });
  const sink = async (m: ChatMessage) => void conversation.messages.push(m);
  const events = await collect(
    runToolStream({ id: callId, name: tool.name, argumentsJson: JSON.stringify(input), parsed: input }, context(), conversation, [tool], sink, {
      maxToolResultChars: 50_000,
      toolResultStorage: storage,
    }),
  );
  const done = events.find((e) => e.type === "tool_result_done") as { result: string; isError: boolean };
  return done;
}

describe.skipIf(!enabled)(`persisted tool results through the host${skipReason()}`, () => {
  beforeAll(async () => {
    requireHosts();
    storage = new ToolResultStorage();
    root = await storage.root();
  });

  it("keeps its root under the documents folder", async () => {
    expect(root).toBe(join(await path.documentDir(), "kelvro", "tool-results"));
    expect(root.startsWith(requireHosts().home)).toBe(true);
  });

  it("writes one file per call under names with the unsafe characters replaced, and keeps an existing file", async () => {
    const content = `${"第一行\n".repeat(1000)}${"x".repeat(3000)}`;
    const result = await storage.persist({ conversationId: ' conv/a\\b:c*d?e"f<g>h|i ', toolUseId: " call:1/2 ", content });
    const expected = join(root, "conv_a_b_c_d_e_f_g_h_i", "call_1_2.txt");
    expect(result).toEqual({ filePath: expected, totalChars: content.length, preview: "第一行\n".repeat(999) + "第一行", hasMore: true });
    expect(readFileSync(expected, "utf8")).toBe(content);
    expect(readdirSync(join(root, "conv_a_b_c_d_e_f_g_h_i"))).toEqual(["call_1_2.txt"]);

    const again = await storage.persist({ conversationId: "conv_a_b_c_d_e_f_g_h_i", toolUseId: "call_1_2", content: "另一份" });
    expect(again).toEqual({ filePath: expected, totalChars: 3, preview: "另一份", hasMore: false });
    expect(readFileSync(expected, "utf8")).toBe(content);
  });

  it("writes at most MAX_PERSISTED_CHARS of a result, marks the cut and says so to the model", async () => {
    // Control characters are six bytes each as JSON: the whole result would be a frame of
    // 72 MiB, over the host's frame limit.
    const content = "\u0001".repeat(12 * 1024 * 1024);
    const result = await storage.persist({ conversationId: "conv_huge", toolUseId: "call_huge", content });
    expect(result.totalChars).toBe(content.length);
    expect(result.storedChars).toBe(MAX_PERSISTED_CHARS);
    const file = readFileSync(join(root, "conv_huge", "call_huge.txt"), "utf8");
    expect(file).toBe(content.slice(0, MAX_PERSISTED_CHARS) + persistedCutMark(content.length, MAX_PERSISTED_CHARS));
    expect(file.endsWith("[工具结果过大:共 12582912 字符,超过落盘上限,只保存了前 8388608 字符,之后的内容未保存]")).toBe(true);
    expect(storage.buildPreviewMessage(result)).toContain(
      `工具输出过大(12.0M 字符),超过落盘上限,只保存了前 8.0M 字符,之后的输出未保存:${result.filePath}`,
    );
    // The connection to the host is still there.
    expect((await path.documentDir()).startsWith(requireHosts().home)).toBe(true);
  });

  it("fails to persist where the host cannot write, so the pipeline cuts instead", async () => {
    const blocked = join(root, "blocked_conv");
    writeFileSync(blocked, "a file where the folder should be");
    await expect(storage.persist({ conversationId: "blocked_conv", toolUseId: "c", content: "x" })).rejects.toBeDefined();
  });

  it("reads slices below the root and refuses everything else", async () => {
    const folder = join(root, "conv_slices");
    mkdirSync(folder, { recursive: true });
    const file = join(folder, "call_9.txt");
    writeFileSync(file, "0123456789");
    writeFileSync(join(folder, "call_9.bash.output"), "shell\n");
    const outside = join(requireHosts().home, "Documents", "kelvro", "secret.txt");
    writeFileSync(outside, "secret");

    const cases: { args: { filepath: string; offset?: number; length?: number }; text?: string; error?: string }[] = [
      { args: { filepath: file }, text: "0123456789" },
      { args: { filepath: file, offset: 3, length: 4 }, text: "3456" },
      { args: { filepath: file, offset: 8, length: 100 }, text: "89" },
      { args: { filepath: file, offset: 50 }, text: "" },
      { args: { filepath: file, offset: -5, length: 2 }, text: "01" },
      { args: { filepath: file, length: 0 }, text: "" },
      { args: { filepath: file.replace(/\//g, "\\") }, text: "0123456789" },
      { args: { filepath: `${folder}/../conv_slices/./call_9.txt` }, text: "0123456789" },
      { args: { filepath: join(folder, "call_9.bash.output") }, text: "shell\n" },
      { args: { filepath: `${root}/../secret.txt` }, error: `只允许读取落盘工具结果目录(${root})下的文件,拒绝:${root}/../secret.txt` },
      { args: { filepath: outside }, error: `只允许读取落盘工具结果目录(${root})下的文件,拒绝:${outside}` },
      { args: { filepath: `${root}-other/x.txt` }, error: `只允许读取落盘工具结果目录(${root})下的文件,拒绝:${root}-other/x.txt` },
      { args: { filepath: root }, error: `只允许读取落盘工具结果目录(${root})下的文件,拒绝:${root}` },
      { args: { filepath: join(folder, "missing.txt") }, error: `文件不存在:${join(folder, "missing.txt")}` },
    ];
    for (const { args, text, error } of cases) {
      if (error !== undefined) await expect(storage.readSlice(args), args.filepath).rejects.toThrow(error);
      else expect(await storage.readSlice(args), JSON.stringify(args)).toBe(text);
    }
  });

  it("gives read_tool_result's refusals and failures as error results and reads nothing", async () => {
    expect(await readThroughPipeline({ filepath: "   " })).toEqual(expect.objectContaining({ result: "权限被拒:filepath 不能为空", isError: true }));
    const outside = `${root}/../secret.txt`;
    expect(await readThroughPipeline({ filepath: outside })).toEqual(
      expect.objectContaining({ result: `读取失败:只允许读取落盘工具结果目录(${root})下的文件,拒绝:${outside}`, isError: true }),
    );
    expect(await readThroughPipeline({ filepath: `${root}/nope/missing.txt` })).toEqual(
      expect.objectContaining({ result: `读取失败:文件不存在:${root}/nope/missing.txt`, isError: true }),
    );
    expect(await readThroughPipeline({ filepath: "/x", length: READ_TOOL_RESULT_MAX_CHARS + 1 })).toMatchObject({ isError: true });
  });

  it("passes exactly 50000 characters, and persists a longer slice again under the new call's id", async () => {
    const exact = "a".repeat(50_000);
    const longer = `${"b".repeat(49_000)}\n${"c".repeat(1_001)}`;
    const first = await storage.persist({ conversationId: "conv_itest", toolUseId: "call_exact", content: exact });
    const second = await storage.persist({ conversationId: "conv_itest", toolUseId: "call_long", content: longer });

    const whole = await readThroughPipeline({ filepath: `  ${first.filePath}  ` });
    expect(whole).toMatchObject({ result: exact, isError: false });

    const again = await readThroughPipeline({ filepath: second.filePath }, "call_again");
    const repersisted = join(root, "conv_itest", "call_again.txt");
    expect(again.isError).toBe(false);
    expect(again.result.split("\n").slice(0, 2)).toEqual([
      "<persisted-output>",
      `工具输出过大(48.8K 字符),完整内容已落盘:${repersisted}`,
    ]);
    expect(readFileSync(repersisted, "utf8")).toBe(longer);
    expect(existsSync(`${repersisted}.tmp`)).toBe(false);

    const slice = await readThroughPipeline({ filepath: second.filePath, offset: 49_000, length: 5 });
    expect(slice).toMatchObject({ result: "\ncccc", isError: false });
  });
});
