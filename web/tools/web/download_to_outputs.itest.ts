// `download_to_outputs` through the real host against the HTTPS page fixture:
// names, redirect checks, the size limit, and what stays on disk after a failure.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { integrationHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createDownloadToOutputsTool } from "./download_to_outputs";
import { MemoryOutputs, webHarness } from "./itest_harness";

const enabled = integrationHosts() !== null;
const MIB = 1024 * 1024;

function mkfifoSync(at: string): void {
  execFileSync("mkfifo", [at]);
}

describe.skipIf(!enabled)(`download_to_outputs against the page fixture${skipReason()}`, () => {
  let h: Awaited<ReturnType<typeof webHarness>>;
  let store: MemoryOutputs;
  let tool: ReturnType<typeof createDownloadToOutputsTool>;

  beforeAll(async () => {
    h = await webHarness();
    store = new MemoryOutputs();
    tool = createDownloadToOutputsTool({ store });
  });

  const path = (name: string) => `/${uniqueId(name)}`;
  const files = () => readdirSync(h.root);

  it("names files by URL, Content-Type, Content-Disposition and file_name", async () => {
    const pdf = Buffer.from("%PDF-1.4 demo");
    const base = path("d");
    await h.pages.route(`${base}/paper`, { headers: { "content-type": "application/pdf" }, bodyBase64: pdf.toString("base64") });
    await h.pages.route(`${base}/file.pdf`, { headers: { "content-type": "application/octet-stream" }, body: "pdf bytes" });
    await h.pages.route(`${base}/get`, {
      headers: { "content-disposition": "attachment; filename=\"x.docx\"; filename*=UTF-8''%E5%B9%B4%E5%BA%A6%E6%8A%A5%E5%91%8A.docx" },
      body: "docx bytes",
    });
    const paper = await h.run(tool, { url: h.pages.url(`${base}/paper`, "files.kelvro.test") }, { currentAssistantMessageId: "msg_dl" });
    expect(paper).toMatchObject({ isError: false, text: `已下载 → paper.pdf\n  类型:.pdf\n  大小:${pdf.length} B\n  产物 id:item_1` });
    expect(paper.progress).toEqual([{ phase: "download", url: h.pages.url(`${base}/paper`, "files.kelvro.test") }]);
    expect(readFileSync(join(h.root, "paper.pdf")).equals(pdf)).toBe(true);
    expect(store.items[0]).toEqual({
      displayName: "paper.pdf",
      blobHash: "",
      mimeType: "application/pdf",
      sizeBytes: pdf.length,
      category: "outputs",
      sourceConversationId: "conv_1",
      sourceMessageId: "msg_dl",
      localPath: join(h.root, "paper.pdf"),
    });

    expect((await h.run(tool, { url: h.pages.url(`${base}/file.pdf`), file_name: "report.txt" })).text).toMatch(/^已下载 → report\.pdf\n/);
    const docx = await h.run(tool, { url: h.pages.url(`${base}/get`) });
    expect(docx.text).toMatch(/^已下载 → 年度报告\.docx\n {2}类型:\.docx\n/);
    expect(store.items.at(-1)!.mimeType).toBe("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    expect(files().filter((f) => f.endsWith(".tmp"))).toEqual([]);
  });

  it("checks every redirect target before requesting it", async () => {
    const port = h.pages.address.port;
    const secret = path("secret");
    await h.pages.route(secret, { body: "never" });
    const hop = await h.pages.route(path("hop"), { status: 302, headers: { location: `https://127.0.0.1:${port}${secret}` } });
    expect(await h.run(tool, { url: hop })).toMatchObject({ isError: true, text: "❌ 下载失败:url 指向内网/局域网,不允许下载" });
    expect(await h.pages.requests(secret)).toHaveLength(0);

    // A public redirect is followed.
    const target = path("landing");
    await h.pages.route(`${target}.txt`, { headers: { "content-type": "text/plain" }, body: "hello" });
    const moved = await h.pages.route(path("moved"), { status: 301, headers: { location: h.pages.url(`${target}.txt`, "other.kelvro.test") } });
    expect((await h.run(tool, { url: moved })).text).toMatch(/^已下载 → moved_[^.]+\.txt\n/);
  });

  it("refuses files over 100 MiB by Content-Length or while streaming, leaving nothing behind", { timeout: 240_000 }, async () => {
    const declared = await h.pages.route(path("huge"), { fillBytes: 101 * MIB });
    expect(await h.run(tool, { url: declared, file_name: "huge.bin" })).toMatchObject({
      isError: true,
      text: "❌ 文件过大(101.0 MB,上限 100.0 MB)",
    });
    const streamed = await h.pages.route(path("stream"), { fillBytes: 101 * MIB, chunked: true });
    const r = await h.run(tool, { url: streamed, file_name: "stream.bin" });
    expect(r.isError).toBe(true);
    expect(r.text).toMatch(/^❌ 下载 \/ 写盘失败:文件过大\(下载至 10[01]\.\d MB,上限 100\.0 MB\)$/);
    expect(files().filter((f) => f.startsWith("huge") || f.startsWith("stream"))).toEqual([]);
  });

  it("leaves no file for an empty body and no .tmp after a cancel mid-body", async () => {
    const empty = await h.pages.route(path("empty"), { headers: { "content-type": "text/plain" }, body: "" });
    expect(await h.run(tool, { url: empty, file_name: "empty.txt" })).toMatchObject({
      isError: true,
      text: "❌ 下载到空文件,URL 可能错或被拒",
    });
    expect(existsSync(join(h.root, "empty.txt"))).toBe(false);

    const slow = path("slow");
    await h.pages.route(slow, { fillBytes: 4 * MIB, hangAfterBytes: MIB });
    const controller = new AbortController();
    const running = h.run(tool, { url: h.pages.url(slow), file_name: "slow.bin" }, { signal: controller.signal });
    await expect.poll(async () => (await h.pages.requests(slow))[0]?.bytesSent ?? 0).toBe(MIB);
    await expect.poll(() => existsSync(join(h.root, "slow.bin.tmp"))).toBe(true);
    controller.abort();
    const r = await running;
    expect(r.isError).toBe(true);
    expect(r.text.startsWith("❌ 下载 / 写盘失败:")).toBe(true);
    expect(files().filter((f) => f.startsWith("slow"))).toEqual([]);
    await expect.poll(async () => (await h.pages.requests(slow))[0]?.aborted).toBe(true);
  });

  it("stops a body that trickles on past the limit on the whole download, leaving nothing behind", async () => {
    // A byte now and then keeps the host's idle limit from ending it: only the whole download's limit does.
    const trickle = path("trickle");
    await h.pages.route(trickle, { fillBytes: MIB, chunked: true, trickleMs: 50 });
    const limited = createDownloadToOutputsTool({ store, totalTimeoutMs: 3000 });
    const r = await h.run(limited, { url: h.pages.url(trickle), file_name: "trickle.bin" });
    expect(r.isError).toBe(true);
    // (On a slow machine the limit may pass before the head is in.)
    expect(r.text).toMatch(/^❌ 下载(?: \/ 写盘)?失败:下载超过 3 秒仍未完成,已停止\(服务器发送过慢\)$/);
    expect(files().filter((f) => f.startsWith("trickle"))).toEqual([]);
    await expect.poll(async () => (await h.pages.requests(trickle))[0]?.aborted).toBe(true);
  });

  it("answers HTTP failures, refuses path characters in file_name, and keeps a file whose registration failed", async () => {
    expect((await h.run(tool, { url: h.pages.url(path("nothing")) })).text).toBe("❌ 下载失败:HTTP 404");
    expect((await h.run(tool, { url: h.pages.url("/x.pdf"), file_name: "../x.pdf" })).text).toBe(
      "权限被拒:file_name 不能含路径分隔符或 ..(只允许放在当前对话工作目录下)",
    );
    expect((await h.run(tool, { url: "https://[::1]/x" })).text).toBe("权限被拒:url 指向内网/局域网,不允许下载");

    const failing = new MemoryOutputs();
    failing.failWith = "database is locked";
    const url = await h.pages.route(`${path("kept")}.md`, { headers: { "content-type": "text/markdown" }, body: "# kept" });
    const r = await h.run(createDownloadToOutputsTool({ store: failing }), { url });
    const name = url.split("/").at(-1)!;
    expect(r).toMatchObject({ isError: true, text: `下载成功但入库失败:database is locked\n  文件已落盘:${join(h.root, name)}` });
    expect(readFileSync(join(h.root, name), "utf8")).toBe("# kept");
  });

  it("refuses .git as a name and a FIFO in place of its temporary file, without waiting", async () => {
    const url = await h.pages.route(`${path("repo")}.git`, { headers: { "content-type": "application/octet-stream" }, body: "ref: x" });
    for (const name of [".git", ".GIT"]) {
      const r = await h.run(tool, { url, file_name: name });
      expect(r.isError).toBe(true);
      expect(r.text).toContain(".git");
    }
    expect(files().filter((f) => f.toLowerCase().startsWith(".git"))).toEqual([]);

    // An archive unpacked by an approved command may leave a FIFO of that name.
    mkfifoSync(join(h.root, "x.bin.tmp"));
    const body = await h.pages.route(path("x.bin"), { headers: { "content-type": "application/octet-stream" }, body: "bytes" });
    const r = await h.run(tool, { url: body, file_name: "x.bin" });
    expect(r.isError).toBe(true);
    expect(r.text).toContain("not a regular file");
    expect(existsSync(join(h.root, "x.bin"))).toBe(false);
  });
});
