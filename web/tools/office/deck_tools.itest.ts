// `generate_pptx` and `generate_animation` through the real host and the stand-in
// backend: files in the working folder, outputs rows in the real database, and
// both animation stages as the backend received them.
import { eq } from "drizzle-orm";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import JSZip from "jszip";
import { beforeAll, describe, expect, it } from "vitest";
import { HttpAiProvider } from "../../engine/provider";
import { toolContext } from "../../engine/tests/helpers";
import { makeBackendTransport } from "../../engine/transport";
import { BlobStore } from "../../library/blob_store";
import { LibraryRepo } from "../../library/library_repo";
import { DbHandle, openDatabase } from "../../shell/db/handle";
import { knowledgeItems } from "../../shell/db/schema";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { MemoryOutputs, webHarness } from "../web/itest_harness";
import { ANIMATION_MODEL, DIRECTOR_SYSTEM_PROMPT, createGenerateAnimationTool } from "./generate_animation";
import { THEMES, contrastRatio } from "./deck_geometry";
import { PPTX_MIME, createGeneratePptxTool } from "./generate_pptx";
import { shareBackend } from "../../test/backend_control";

await shareBackend();

const enabled = integrationHosts() !== null;
const STREAM = "/api/aiproxy/stream";
const NOW = 1_800_000_000_000;
// A 4×3 PNG in four colours.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAHklEQVR4nGPgzLwlbZXtsz7g/wwGBjgLKMoAZwFFAR3/Dstb4YwoAAAAAElFTkSuQmCC", "base64");

describe.skipIf(!enabled)(`deck and animation tools through the host${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  const library = new LibraryRepo();

  beforeAll(async () => {
    await openDatabase();
    h = await webHarness();
  });

  it("writes the deck, reads its picture from the working folder and registers the output", async () => {
    writeFileSync(join(h.root, "照片.png"), PNG);
    const conversationId = uniqueId("conv");
    const tool = createGeneratePptxTool({ locator: h.locator, store: library });
    const r = await h.run(
      tool,
      {
        title: "Q3 复盘: 增长/风险",
        theme: "sunset",
        slides: [
          { layout: "section_header", title: "Q3 复盘" },
          { layout: "image_with_text", title: "现场", image: "照片.png", bullets: ["有图"], notes: "  讲稿  " },
          { layout: "image_with_text", title: "缺图", image: "不存在.png", bullets: ["占位"] },
          { layout: "image_full", image: "../越界.png" },
        ],
      },
      toolContext({ conversationId, currentAssistantMessageId: "msg_deck" }),
    );
    expect(r.isError, r.text).toBe(false);
    const name = "Q3_复盘_增长风险.pptx";
    const bytes = readFileSync(join(h.root, name));
    expect(JSON.parse(r.text)).toEqual({
      success: true,
      path: name,
      file_name: name,
      mime_type: PPTX_MIME,
      size_bytes: bytes.length,
      slides: 4,
      theme: "academic_blue",
    });
    expect(r.progress).toEqual([
      { phase: "build", slides: 4, theme: "academic_blue" },
      { phase: "saving", size_bytes: bytes.length },
    ]);

    const zip = await JSZip.loadAsync(bytes);
    const media = Object.keys(zip.files).filter((n) => n.startsWith("ppt/media/") && !n.endsWith("/"));
    expect(media).toHaveLength(1);
    expect(Buffer.from(await zip.file(media[0]!)!.async("uint8array")).equals(PNG)).toBe(true);
    const slide3 = await zip.file("ppt/slides/slide3.xml")!.async("string");
    expect(slide3).toContain("（图片未找到）");
    const notes = await Promise.all(
      Object.keys(zip.files)
        .filter((n) => n.startsWith("ppt/notesSlides/notesSlide") && n.endsWith(".xml"))
        .map((n) => zip.file(n)!.async("string")),
    );
    expect(notes.filter((xml) => xml.includes("讲稿"))).toHaveLength(1);

    const rows = await DbHandle.select().from(knowledgeItems).where(eq(knowledgeItems.sourceConversationId, conversationId));
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({
      displayName: name,
      blobHash: "",
      mimeType: PPTX_MIME,
      sizeBytes: bytes.length,
      category: "outputs",
      sourceMessageId: "msg_deck",
      localPath: join(h.root, name),
    });
  });

  it("takes chart values and table cells as the model sends them, and library/<name> pictures from the library", async () => {
    // A picture of the library, kept in its blob folder only.
    const blobs = new BlobStore({ root: () => Promise.resolve(join(h.root, "blobs")) });
    const pictureName = `${uniqueId("封面")}.png`;
    await library.insertItem({ displayName: pictureName, blobHash: await blobs.putBytes(new Uint8Array(PNG)), mimeType: "image/png", sizeBytes: PNG.length });
    const tool = createGeneratePptxTool({ locator: h.locator, store: new MemoryOutputs(), library: { library, blobs } });
    const r = await h.run(tool, {
      title: "暗色图表",
      theme: "modern_dark",
      slides: [
        { layout: "chart", title: "混合", chart_labels: ["一", "二", "三"], chart_values: [3, 4, 5], chart_series_name: "值" },
        { layout: "chart", title: "全非数字", chart_labels: ["一", "二"], chart_values: ["多", null] },
        { layout: "table", title: "表", table_headers: ["年", 2024], table_rows: [["营收", 1200.5], [true, null]] },
        { layout: "image_full", title: "封面", image: `library/${pictureName}` },
      ],
    });
    expect(r.isError, r.text).toBe(false);
    const zip = await JSZip.loadAsync(readFileSync(join(h.root, "暗色图表.pptx")));
    const xml = (name: string) => zip.file(name)!.async("string");
    const charts = Object.keys(zip.files).filter((n) => /^ppt\/charts\/chart\d+\.xml$/.test(n));
    expect(charts).toHaveLength(1);
    // Every bar in a colour that stands out from the dark background.
    const bars = [...(await xml(charts[0]!)).matchAll(/<c:dPt>.*?<a:srgbClr val="([0-9A-F]{6})"/gs)].map((m) => m[1]!);
    expect(bars).toHaveLength(3);
    for (const bar of bars) expect(contrastRatio(bar, THEMES.modern_dark.bodyBg), bar).toBeGreaterThanOrEqual(2);
    expect(await xml("ppt/slides/slide2.xml")).toContain("（无图表数据）");
    const table = await xml("ppt/slides/slide3.xml");
    for (const cell of ["2024", "1200.5", "true"]) expect(table).toContain(`<a:t>${cell}</a:t>`);
    const media = Object.keys(zip.files).filter((n) => n.startsWith("ppt/media/") && !n.endsWith("/"));
    expect(media).toHaveLength(1);
    expect(Buffer.from(await zip.file(media[0]!)!.async("uint8array")).equals(PNG)).toBe(true);
    expect(await xml("ppt/slides/slide4.xml")).not.toContain("（图片未找到）");
  });

  it.each([
    [{ title: "  ", slides: [{ layout: "quote" }] }, "title 不能为空"],
    [{ title: "t", slides: [] }, "InputValidationError"],
  ])("refuses %o", async (input, message) => {
    const r = await h.run(createGeneratePptxTool({ locator: h.locator, store: library }), input);
    expect(r.isError).toBe(true);
    expect(r.text).toContain(message);
  });

  it("a failed registration answers the save message", async () => {
    const store = new MemoryOutputs();
    store.failWith = "磁盘已满";
    const r = await h.run(createGeneratePptxTool({ locator: h.locator, store }), { title: "登记失败", slides: [{ layout: "quote", quote_text: "q" }] });
    expect(r).toMatchObject({ text: "PPT 保存失败：磁盘已满", isError: true });
  });

  const animation = (store: MemoryOutputs | LibraryRepo = library) =>
    createGenerateAnimationTool({
      provider: new HttpAiProvider({ transport: makeBackendTransport(h.client) }),
      locator: h.locator,
      store,
      now: () => NOW,
    });

  it("writes the animation from the writer's script and the director's HTML", async () => {
    const since = (await h.backendRequests(STREAM)).at(-1)?.id ?? 0;
    const conversationId = uniqueId("conv");
    const r = await h.run(animation(), { topic: "冒泡 排序", durationSec: 20, style: "cinematic" }, toolContext({ conversationId }));
    expect(r.isError, r.text).toBe(false);
    const html = readFileSync(join(h.root, "冒泡_排序.html"), "utf8");
    expect(html.toLowerCase()).toContain("<html");
    expect(r.text).toBe(`已生成动画「冒泡 排序」(2 个场景 · 12 秒 · ${Math.round(Buffer.byteLength(html) / 1024)}KB)。\n路径:冒泡_排序.html`);
    expect(r.progress).toEqual([
      { phase: "writing_script", topic: "冒泡 排序" },
      { phase: "directing_html", sceneCount: 2, totalDurationSec: 12 },
    ]);

    const sent = (await h.backendRequests(STREAM)).filter((q) => q.id > since);
    expect(sent.map((q) => q.kind)).toEqual(["animation_writer", "animation_director"]);
    const [writer, director] = sent.map((q) => q.body as Record<string, unknown>);
    expect(writer).toMatchObject({ modelId: ANIMATION_MODEL, temperature: 0.4, reasoning: { enabled: false, effort: "off", showTrace: true } });
    expect(director).toMatchObject({ modelId: ANIMATION_MODEL, temperature: 0.5, systemPrompt: DIRECTOR_SYSTEM_PROMPT });
    expect(JSON.stringify(writer)).toContain("你是一个概念可视化动画编剧。");
    expect(JSON.stringify(writer)).toContain("期望总时长:约 20 秒(你可微调)\\n风格:cinematic\\n双语:否");
    expect(JSON.stringify(director)).toContain("## 场景 2(6s → 12s · 6s):要点");

    const rows = await DbHandle.select().from(knowledgeItems).where(eq(knowledgeItems.sourceConversationId, conversationId));
    expect(rows[0]).toMatchObject({ displayName: "冒泡_排序.html", mimeType: "text/html", category: "outputs", localPath: join(h.root, "冒泡_排序.html") });
  });

  it("a writer answer without JSON fails the call and writes nothing", async () => {
    await h.script(STREAM, [{ text: "抱歉,这个主题我写不出剧本。" }, { stop: "stop" }], { kind: "animation_writer" });
    const store = new MemoryOutputs();
    const r = await h.run(animation(store), { topic: "写不出" });
    expect(r).toMatchObject({ text: "剧本生成失败:剧本响应中未找到合法 JSON 对象。请简化主题或重试。", isError: true });
    expect(store.items).toHaveLength(0);
  });

  it("a director answer in an html fence is unwrapped", async () => {
    await h.script(STREAM, [{ text: "```html\n<!DOCTYPE html><html><body><p>围栏里</p></body></html>\n```" }, { stop: "stop" }], {
      kind: "animation_director",
    });
    const r = await h.run(animation(new MemoryOutputs()), { topic: "围栏" });
    expect(r.isError, r.text).toBe(false);
    expect(readFileSync(join(h.root, "围栏.html"), "utf8")).toBe("<!DOCTYPE html><html><body><p>围栏里</p></body></html>");
  });
});
