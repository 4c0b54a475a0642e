// `generate_image` and `analyze_image` against the stand-in backend through the
// real host: files in the working folder, outputs rows in the real database.
import { eq } from "drizzle-orm";
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { LibraryRepo } from "../../library/library_repo";
import { DbHandle, openDatabase } from "../../shell/db/handle";
import { knowledgeItems } from "../../shell/db/schema";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createAnalyzeImageTool } from "./analyze_image";
import { createGenerateImageTool } from "./generate_image";
import { IMAGE_GENERATE_PATH, ImageGenClient } from "./image_gen_client";
import { SwappingLocator } from "../files/itest_harness";
import { MemoryOutputs, webHarness } from "./itest_harness";
import { VISION_PATH } from "./analyze_image";
import { shareBackend } from "../../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
// 1 700 012 345 s → the name suffix 12345.
const NOW = 1_700_012_345_678;
const PNG_1X1 = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
// The start of a JPEG file: SOI, an APP0 segment, then a baseline frame header of 2×3 pixels.
const JPEG = Buffer.from("ffd8ffe000104a46494600010100000100010000ffc0000b080003000201011100ffd9", "hex");

describe.skipIf(!enabled)(`image tools against the stand-in backend${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  const library = new LibraryRepo();

  beforeAll(async () => {
    await openDatabase();
    h = await webHarness();
  });

  const generator = (store = library as MemoryOutputs | LibraryRepo) =>
    createGenerateImageTool({ images: new ImageGenClient(h.client), store, now: () => NOW });

  it("writes the generated PNG under a name from the prompt and registers it as an output", async () => {
    const conversationId = uniqueId("conv");
    const r = await h.run(
      generator(),
      { prompt: "tech cover, deep blue palette", size: "1536x1024" },
      { conversationId, currentAssistantMessageId: "msg_asst_1" },
    );
    expect(r.isError).toBe(false);
    const name = "tech_cover,_deep-12345.png";
    const bytes = readFileSync(join(h.root, name));
    expect(JSON.parse(r.text)).toEqual({
      success: true,
      outputs: [{ path: name, file_name: name, mime_type: "image/png", size_bytes: bytes.length, model: expect.any(String) }],
    });
    expect(bytes.subarray(1, 4).toString()).toBe("PNG");
    expect(r.progress).toEqual([
      { phase: "generating", prompt: "tech cover, deep blue palette", size: "1536x1024", quality: "medium" },
      { phase: "persisting", size_bytes: bytes.length, mime: "image/png" },
    ]);
    const [sent] = await h.backendRequests(IMAGE_GENERATE_PATH);
    expect(sent!.body).toEqual({ prompt: "tech cover, deep blue palette", size: "1536x1024", quality: "medium" });
    expect(sent!.headers.accept).toBe("image/*");

    const rows = await DbHandle.select().from(knowledgeItems).where(eq(knowledgeItems.sourceConversationId, conversationId));
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({
      displayName: name,
      blobHash: "",
      mimeType: "image/png",
      sizeBytes: bytes.length,
      category: "outputs",
      sourceMessageId: "msg_asst_1",
      localPath: join(h.root, name),
      summaryStatus: "disabled",
      indexStatus: "disabled",
    });
  });

  it("saves a JPEG answer as .jpg under the given file name, replacing an older file", async () => {
    await h.script(IMAGE_GENERATE_PATH, [{ status: 200, headers: { "Content-Type": "image/jpeg; q=1", "x-image-model": "jpeg-model" }, bodyBase64: JPEG.toString("base64") }]);
    writeFileSync(join(h.root, "abc-12345.jpg"), "old");
    const store = new MemoryOutputs();
    const r = await h.run(generator(store), { prompt: "a red fox", file_name: "a/b:c", quality: "high" });
    expect(JSON.parse(r.text)).toEqual({
      success: true,
      outputs: [{ path: "abc-12345.jpg", file_name: "abc-12345.jpg", mime_type: "image/jpeg", size_bytes: JPEG.length, model: "jpeg-model" }],
    });
    expect(readFileSync(join(h.root, "abc-12345.jpg")).equals(JPEG)).toBe(true);
    expect(store.items[0]).toMatchObject({ mimeType: "image/jpeg", sourceMessageId: "msg_1" });
  });

  it("answers failures as JSON: a 402 also raises the quota signal, a failed registration keeps the file", async () => {
    const quota = { message: "算力不足", data: { errorCode: "QuotaExhausted" } };
    await h.script(IMAGE_GENERATE_PATH, [{ status: 402, body: quota }]);
    const before = h.quotaSignals.length;
    const r = await h.run(generator(), { prompt: "a quiet lake" });
    expect(r.isError).toBe(true);
    const failure = JSON.parse(r.text) as { success: boolean; error: string };
    expect(failure.success).toBe(false);
    expect(failure.error.startsWith("HTTP 402: ")).toBe(true);
    expect(JSON.parse(failure.error.slice("HTTP 402: ".length))).toEqual(quota);
    expect(h.quotaSignals.slice(before)).toEqual([quota]);

    await h.script(IMAGE_GENERATE_PATH, [{ status: 200, headers: { "Content-Type": "image/png" } }]);
    expect(JSON.parse((await h.run(generator(), { prompt: "an empty reply" })).text)).toEqual({ success: false, error: "空响应体" });

    const failing = new MemoryOutputs();
    failing.failWith = "database is locked";
    const kept = await h.run(generator(failing), { prompt: "kept file", file_name: "kept" });
    expect(JSON.parse(kept.text)).toEqual({ success: false, error: "图片入库失败:database is locked" });
    expect(existsSync(join(h.root, "kept-12345.png"))).toBe(true);
    expect((await h.run(generator(), { prompt: "    " })).text).toBe("权限被拒:prompt 不能为空");
  });

  it("describes an image of the working folder, or one given by absolute path", async () => {
    const analyze = createAnalyzeImageTool(h.client);
    writeFileSync(join(h.root, "shot.png"), PNG_1X1);
    const described = await h.run(analyze, { path: "shot.png" });
    expect(described.isError).toBe(false);
    expect(described.text).toMatch(/^# 图片描述\n\n_来源:shot\.png_\n\n\S/);
    expect(described.progress).toEqual([{ message: "读图 shot.png ..." }, { message: "分析图片(生成详细描述) ..." }]);

    // A file outside the working folder (where the host lets the page read).
    const dropped = join(requireHosts().home, "Documents", "kelvro", uniqueId("dropped"), "拖入.PNG");
    mkdirSync(join(dropped, ".."), { recursive: true });
    writeFileSync(dropped, PNG_1X1);
    const question = "这张图里有几个人?请逐一说明他们的位置、衣着、动作、表情以及彼此之间的关系和画面的背景";
    const answered = await h.run(analyze, { path: dropped, question });
    const heading = `# 图片分析:${question}\n\n_来源:${dropped}_\n\n`;
    expect(answered.text.slice(0, heading.length)).toBe(heading);
    expect(answered.progress[1]).toEqual({ message: `分析图片(回答"${question.slice(0, 40)}…") ...` });
    const sent = (await h.backendRequests(VISION_PATH)).map((q) => q.body);
    expect(sent).toEqual([
      { imageBase64: PNG_1X1.toString("base64"), mediaType: "image/png" },
      { imageBase64: PNG_1X1.toString("base64"), mediaType: "image/png", question },
    ]);
  });

  it("refuses what it cannot or must not read", async () => {
    const analyze = createAnalyzeImageTool(h.client);
    writeFileSync(join(h.root, "big.png"), Buffer.alloc(7 * 1024 * 1024));
    const cases: [string, string][] = [
      ["photo.bmp", "权限被拒:不支持的图片格式(仅 jpg/png/gif/webp);path=photo.bmp"],
      ["  ", "权限被拒:path 不能为空"],
      ["big.png", "图片过大(7.0MB > 上限 6MB);先压缩或裁剪"],
      ["../outside.png", "path 无效或越界:../outside.png(workdir 相对路径必须在 conversation workdir 内)"],
      ["missing.webp", "图片不存在:missing.webp"],
      ["/etc/hostname.png", "读图片失败:"],
    ];
    for (const [path, text] of cases) {
      const r = await h.run(analyze, { path });
      expect(r.isError, path).toBe(true);
      expect(r.text.startsWith(text), `${path}: ${r.text}`).toBe(true);
    }
    await h.script(VISION_PATH, [{ status: 400, body: { message: "图片无法解析" } }]);
    writeFileSync(join(h.root, "bad.gif"), "GIF89a");
    expect((await h.run(analyze, { path: "bad.gif" })).text).toBe("vision 后端拒绝:图片无法解析");
  });

  it("reads and writes no picture through a link that leads out of the working folder, one swapped in after the check included", async () => {
    const home = requireHosts().home;
    const root = join(home, "Documents", "kelvro", "web-tools-itest", uniqueId("links"));
    const data = join(home, "data", "com.kelvro.app", uniqueId("appdata"));
    mkdirSync(join(root, "sub"), { recursive: true });
    mkdirSync(data, { recursive: true });
    // The picture outside differs from the folder's own, so the request shows which one was sent.
    const secret = Buffer.concat([PNG_1X1, Buffer.from("outside")]);
    writeFileSync(join(data, "secret.png"), secret);
    writeFileSync(join(root, "sub", "shot.png"), PNG_1X1);
    symlinkSync(data, join(root, "appdata"));
    symlinkSync(join(data, "secret.png"), join(root, "out.png"));
    symlinkSync("sub", join(root, "inner"));
    const locator = new SwappingLocator(root);
    const analyze = createAnalyzeImageTool(h.client);
    const swaps: Record<string, () => void> = {
      folder: () => {
        renameSync(join(root, "swap"), join(root, "swap-real"));
        symlinkSync(data, join(root, "swap"));
      },
      file: () => {
        rmSync(join(root, "swap", "secret.png"));
        symlinkSync(join(data, "secret.png"), join(root, "swap", "secret.png"));
      },
    };
    const refused = (p: string) => `path 无效或越界:${p}(workdir 相对路径必须在 conversation workdir 内)`;
    const cases: [string, string | null, string][] = [
      ["appdata/secret.png", null, refused("appdata/secret.png")],
      ["out.png", null, refused("out.png")],
      ["swap/secret.png", "folder", refused("swap/secret.png")],
      ["swap/secret.png", "file", refused("swap/secret.png")],
    ];
    for (const [path, swap, text] of cases) {
      rmSync(join(root, "swap"), { recursive: true, force: true });
      rmSync(join(root, "swap-real"), { recursive: true, force: true });
      mkdirSync(join(root, "swap"));
      writeFileSync(join(root, "swap", "secret.png"), PNG_1X1);
      locator.swap = swap === null ? null : swaps[swap]!;
      expect(await h.run(analyze, { path }, { in: locator }), `${path} ${swap}`).toMatchObject({ text, isError: true });
      expect(locator.swap).toBeNull();
    }
    // A generated picture is not written through a link of its name that leads out.
    symlinkSync(join(data, "secret.png"), join(root, "lnk-12345.png"));
    const generated = await h.run(createGenerateImageTool({ images: new ImageGenClient(h.client), store: new MemoryOutputs(), now: () => NOW }), {
      prompt: "a quiet lake",
      file_name: "lnk",
    }, { in: locator });
    expect(JSON.parse(generated.text)).toEqual({ success: false, error: "图片入库失败:路径无效或越界:lnk-12345.png" });
    expect(readFileSync(join(data, "secret.png")).equals(secret)).toBe(true);

    const inside = await h.run(analyze, { path: "inner/shot.png" }, { in: locator });
    expect(inside.isError, inside.text).toBe(false);
    const sent = (await h.backendRequests(VISION_PATH)).map((q) => (q.body as { imageBase64: string }).imageBase64);
    expect(sent).not.toContain(secret.toString("base64"));
    expect(sent.at(-1)).toBe(PNG_1X1.toString("base64"));
  });
});
