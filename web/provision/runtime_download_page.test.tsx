import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Channel } from "../platform";
import { ApiResponseError } from "../shell/api/errors";
import { RuntimeDownloadPage } from "./runtime_download_page";
import type { RuntimeManifest } from "./runtime_download";

type DownloadArgs = { url: string; sha256: string; expectedSizeBytes: number; onEvent: Channel<unknown> };

// A fake host: the page's services answer from here, the download from `download` per call.
const host = vi.hoisted(() => ({
  download: null as unknown as import("vitest").Mock<(args: DownloadArgs) => Promise<null>>,
  localData: Promise.resolve<string>("/home/u/.local/share/com.kelvro.app"),
  calls: [] as Array<[string, Record<string, unknown> | undefined]>,
}));
vi.mock("../platform/ipc", () => ({
  invoke: async (cmd: string, args?: Record<string, unknown>) => {
    host.calls.push([cmd, args]);
    switch (cmd) {
      case "plugin:os|os_type":
        return "linux";
      case "plugin:path|resolve_directory":
        return host.localData;
      case "download_runtime":
        return host.download(args as DownloadArgs);
      case "open_path":
        return { success: true, error: null, openedPath: args?.path };
      case "plugin:window|is_maximized":
        return false;
      case "plugin:event|listen":
        return 1;
      default:
        return null;
    }
  },
}));

const manifestGet = vi.hoisted(() => vi.fn<(path: string) => Promise<RuntimeManifest | null>>());
vi.mock("../shell/api/client", () => ({ getApiClient: () => ({ get: manifestGet }) }));

const URL_A = "http://127.0.0.1:5212/api/runtime/archive/linux-x86_64.zip";
const URL_B = "http://mirror.example/linux-x86_64.zip";
const ENTRY = { url: URL_A, mirrors: [` ${URL_A} `, URL_B, ""], sha256: "ab12", sizeBytes: 4096 };
const MANIFEST: RuntimeManifest = { latestVersion: "3.11.2", platforms: { "linux-x86_64": ENTRY } };

/** A download the test finishes by hand, after sending events on its channel. */
function pending() {
  let resolve!: () => void;
  let reject!: (text: string) => void;
  let channel!: Channel<unknown>;
  const run = (args: DownloadArgs) => {
    channel = args.onEvent;
    return new Promise<null>((res, rej) => {
      resolve = () => res(null);
      reject = rej;
    });
  };
  return {
    run,
    send: (...events: unknown[]) =>
      act(async () => {
        for (const e of events) channel.deliver(e);
      }),
    finish: () => act(async () => resolve()),
    fail: (text: string) => act(async () => reject(text)),
  };
}

const downloads = () => host.calls.filter(([cmd]) => cmd === "download_runtime").map(([, a]) => a as DownloadArgs);
const status = () => screen.getByTestId("runtime-status").textContent;
const percent = () => screen.getByTestId("runtime-percent").textContent;
const barWidth = () => screen.getByTestId("runtime-bar").style.width;
const page = () => screen.getByTestId("runtime-download-page");

async function renderReady(onDone = vi.fn()) {
  const view = render(<RuntimeDownloadPage onDone={onDone} />);
  await screen.findByRole("button", { name: "开始下载" });
  return { onDone, view };
}

beforeEach(() => {
  host.calls = [];
  host.download = vi.fn();
  host.localData = Promise.resolve("/home/u/.local/share/com.kelvro.app");
  manifestGet.mockReset();
  manifestGet.mockResolvedValue(MANIFEST);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the page's own bar", () => {
  it("moves the window but does not maximize it on a double click, having no maximize button", async () => {
    manifestGet.mockReturnValueOnce(new Promise(() => undefined));
    const { container } = render(<RuntimeDownloadPage onDone={() => undefined} />);
    await screen.findByText("正在拉取下载清单…");
    const regions = [...container.querySelectorAll("[data-kelvro-drag-region]")];
    expect(regions.length).toBeGreaterThan(0);
    // "move": the host starts a drag on a press and leaves a double click alone.
    expect(regions.map((el) => el.getAttribute("data-kelvro-drag-region"))).toEqual(regions.map(() => "move"));
    expect(screen.queryByRole("button", { name: "最大化" })).toBeNull();
  });
});

describe("loading the manifest", () => {
  it("shows the loader, then the version and the start button", async () => {
    let answer!: (m: RuntimeManifest) => void;
    manifestGet.mockReturnValueOnce(new Promise((res) => (answer = res)));
    render(<RuntimeDownloadPage onDone={() => undefined} />);
    expect(await screen.findByText("正在拉取下载清单…")).toBeTruthy();
    expect(screen.getByText("准备运行时环境")).toBeTruthy();
    await act(async () => answer(MANIFEST));
    expect(await screen.findByRole("button", { name: "开始下载" })).toBeTruthy();
    expect(manifestGet).toHaveBeenCalledWith("/api/runtime/manifest");
    expect(screen.getByTestId("runtime-progress").textContent).toContain("版本 3.11.2");
    expect(status()).toBe("点击下方按钮开始");
    expect(percent()).toBe("");
    expect(barWidth()).toBe("0%");
  });

  it.each<[string, RuntimeManifest | null]>([
    ["no platforms", { latestVersion: "3.11.2" }],
    ["no entry for this platform", { platforms: { "windows-x86_64": ENTRY } }],
    ["an empty url", { platforms: { "linux-x86_64": { ...ENTRY, url: "" } } }],
    ["no data at all", null],
  ])("%s fails with the text naming the platform; 重试 loads it again", async (_name, bad) => {
    manifestGet.mockResolvedValueOnce(bad);
    render(<RuntimeDownloadPage onDone={() => undefined} />);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("拉取清单失败")).toBeTruthy();
    expect(within(alert).getByText("manifest 未配 linux-x86_64 平台 — 联系运维补 appsettings.RuntimeManifest")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "开始下载" })).toBeNull();

    fireEvent.click(within(alert).getByRole("button", { name: "重试" }));
    expect(await screen.findByRole("button", { name: "开始下载" })).toBeTruthy();
    expect(manifestGet).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the backend's message when the request fails, and the version as - when the manifest has none", async () => {
    manifestGet.mockRejectedValueOnce(new ApiResponseError("登录已过期,请重新登录", 401, "TokenExpired", null));
    manifestGet.mockResolvedValueOnce({ platforms: MANIFEST.platforms });
    render(<RuntimeDownloadPage onDone={() => undefined} />);
    expect(await screen.findByText("登录已过期,请重新登录")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await screen.findByRole("button", { name: "开始下载" });
    expect(screen.getByTestId("runtime-progress").textContent).toContain("版本 -");
  });
});

describe("a download run", () => {
  it("tries the next address after a failure, from 0 bytes, and sends each address once with the entry's digest and size", async () => {
    const first = pending();
    const second = pending();
    host.download.mockImplementationOnce(first.run).mockImplementationOnce(second.run);
    await renderReady();

    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));
    expect(screen.queryByRole("button", { name: "开始下载" })).toBeNull();
    expect(status()).toBe("下载中(mirror #1):0 B");
    await first.send({ phase: "started", total: 4096 }, { phase: "progress", received: 1536, total: 4096 });
    expect(status()).toBe("下载中(mirror #1):1.5 KB / 4.0 KB");
    expect(percent()).toBe("38%");
    expect(barWidth()).toBe("37.5%");

    await first.fail("下载流出错:connection reset");
    expect(status()).toBe("下载中(mirror #2):0 B");
    expect(percent()).toBe("");
    await second.send({ phase: "started", total: 2048 });
    expect(status()).toBe("下载中(mirror #2):0 B / 2.0 KB");

    expect(downloads().map((a) => [a.url, a.sha256, a.expectedSizeBytes])).toEqual([
      [URL_A, "ab12", 4096],
      [URL_B, "ab12", 4096],
    ]);
    expect(downloads()[0]!.onEvent).not.toBe(downloads()[1]!.onEvent);
  });

  it("lists every failure in the order tried when all addresses fail; 重试 runs again from the first with the same manifest", async () => {
    host.download
      .mockRejectedValueOnce("HTTP 404 Not Found 自:" + URL_A)
      .mockRejectedValueOnce("sha256 不匹配 — 实际 ff00 vs 期望 ab12");
    await renderReady();

    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));
    const title = await screen.findByText("2 个 mirror 全失败");
    expect(screen.getByText("网络问题或 manifest URL 失效。可重试,或按下方手动下载流程。")).toBeTruthy();
    expect(title).toBeTruthy();
    const details = screen.getByText("每个 mirror 失败原因").closest("details")!;
    expect(details.open).toBe(false);
    const items = within(screen.getByTestId("runtime-failures")).getAllByRole("listitem");
    expect(items.map((li) => li.textContent)).toEqual([
      `${URL_A}HTTP 404 Not Found 自:${URL_A}`,
      `${URL_B}sha256 不匹配 — 实际 ff00 vs 期望 ab12`,
    ]);
    expect(screen.queryByTestId("runtime-progress")).toBeNull();

    const link = screen.getByRole("link", { name: URL_A });
    expect(link.getAttribute("href")).toBe(URL_A);
    expect(link.getAttribute("target")).toBe("_blank");
    expect(screen.getByText("runtime.zip.download")).toBeTruthy();

    const retry = pending();
    host.download.mockImplementationOnce(retry.run);
    fireEvent.click(within(screen.getAllByRole("alert")[0]!).getByRole("button", { name: "重试" }));
    expect(status()).toBe("下载中(mirror #1):0 B");
    expect(downloads().map((a) => a.url)).toEqual([URL_A, URL_B, URL_A]);
    expect(manifestGet).toHaveBeenCalledTimes(1);
    host.download.mockRejectedValueOnce("请求失败:timeout");
    await retry.fail("请求失败:timeout");
    // The new run lists only its own failures.
    await screen.findByText("2 个 mirror 全失败");
    expect(within(screen.getByTestId("runtime-failures")).getAllByRole("listitem")).toHaveLength(2);
  });

  it("tries a lone address once per run", async () => {
    manifestGet.mockResolvedValue({ platforms: { "linux-x86_64": { ...ENTRY, url: URL_A, mirrors: [] } } });
    host.download.mockRejectedValue("HTTP 500 Internal Server Error 自:" + URL_A);
    await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));
    expect(await screen.findByText("1 个 mirror 全失败")).toBeTruthy();
    expect(downloads()).toHaveLength(1);
  });

  it("goes past 100 % with the bar full when more arrives than announced; a zero total keeps the known one", async () => {
    const run = pending();
    host.download.mockImplementationOnce(run.run);
    await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));

    await run.send({ phase: "started", total: 0 });
    expect(status()).toBe("下载中(mirror #1):0 B");
    expect(percent()).toBe("");
    await run.send({ phase: "progress", received: 1024, total: 2048 });
    expect(percent()).toBe("50%");
    await run.send({ phase: "progress", received: 1536, total: 0 });
    expect(status()).toBe("下载中(mirror #1):1.5 KB / 2.0 KB");
    expect(percent()).toBe("75%");
    await run.send({ phase: "progress", received: 3072, total: 2048 });
    expect(percent()).toBe("150%");
    expect(barWidth()).toBe("100%");
  });

  it("shows no percentage for an archive verified without a download, then the done view", async () => {
    const run = pending();
    host.download.mockImplementationOnce(run.run);
    await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));

    await run.send({ phase: "verifying" });
    expect(status()).toBe("SHA-256 校验中…");
    expect(percent()).toBe("");
    await run.send({ phase: "extracting" });
    expect(status()).toBe("解压中…");
    await run.send({ phase: "done" });
    await run.finish();
    expect(page().dataset.phase).toBe("done");
    expect(percent()).toBe("完成");
    expect(status()).toBe("完成,即将进入主界面");
    expect(barWidth()).toBe("0%");
    expect(screen.getByTestId("runtime-bar").className).toContain("bg-success");
  });
});

describe("after a download", () => {
  it("calls onDone exactly once, 800 ms after done, and keeps the done view when the shell stays on the page", async () => {
    const run = pending();
    host.download.mockImplementationOnce(run.run);
    const { onDone } = await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));
    await run.send({ phase: "started", total: 10 }, { phase: "progress", received: 10, total: 10 }, { phase: "verifying" }, { phase: "extracting" }, { phase: "done" });

    vi.useFakeTimers();
    await run.finish();
    expect(status()).toBe("完成,即将进入主界面");
    await act(() => vi.advanceTimersByTimeAsync(799));
    expect(onDone).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(onDone).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(status()).toBe("完成,即将进入主界面");
    expect(screen.queryByRole("button", { name: "开始下载" })).toBeNull();
    expect(downloads()).toHaveLength(1);
  });

  it("never calls onDone once the page is gone before the delay ends", async () => {
    host.download.mockResolvedValueOnce(null);
    const { onDone, view } = await renderReady();
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "开始下载" })));
    expect(status()).toBe("完成,即将进入主界面");
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(onDone).not.toHaveBeenCalled();
  });
});

describe("打开存放目录", () => {
  async function failurePanel() {
    host.download.mockRejectedValue("HTTP 404 Not Found 自:x");
    await renderReady();
    fireEvent.click(screen.getByRole("button", { name: "开始下载" }));
    return screen.findByRole("button", { name: "打开存放目录" });
  }

  it("opens the application's local data folder", async () => {
    fireEvent.click(await failurePanel());
    await vi.waitFor(() => expect(host.calls.filter(([cmd]) => cmd === "open_path")).toEqual([["open_path", { path: "/home/u/.local/share/com.kelvro.app" }]]));
    expect(host.calls).toContainEqual(["plugin:path|resolve_directory", { directory: "AppLocalData" }]);
  });

  it("shows nothing when the folder cannot be named", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const button = await failurePanel();
    host.localData = Promise.reject("no data dir");
    fireEvent.click(button);
    await vi.waitFor(() => expect(warn).toHaveBeenCalled());
    expect(host.calls.some(([cmd]) => cmd === "open_path")).toBe(false);
    expect(page().dataset.phase).toBe("all_failed");
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });
});
