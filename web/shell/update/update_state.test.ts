// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, Update } from "../../platform/updater";
import { getToasts } from "../kit/toast";
import {
  checkForUpdateNow,
  dismissUpdate,
  downloadUpdate,
  getUpdateChannel,
  getUpdateState,
  installUpdate,
  retryDownload,
  retryInstall,
  setUpdateChannel,
  setUpdateDepsForTests,
  startUpdatePolling,
  stopUpdatePolling,
  UPDATE_CHANNEL_KEY,
  UPDATE_POLL_INTERVAL,
  type UpdateDeps,
  type UpdateState,
} from "./update_state";

type Reply = { status: number; body?: unknown } | Error;

/** Fake host: the check's replies in order (the last repeats), and one update object. */
function fakeHost(replies: Reply[], update: Partial<Update> | null = {}) {
  const urls: string[] = [];
  let release: (() => void) | null = null;
  const host: UpdateDeps & { urls: string[]; hold: () => void } = {
    urls,
    hold: () => {
      host.get = (url) => {
        urls.push(url);
        return new Promise((resolve) => {
          release = () => resolve({ status: 204, text: () => Promise.resolve("") });
        });
      };
    },
    version: () => Promise.resolve("0.1.16"),
    platformKey: () => Promise.resolve("linux-x86_64"),
    get: (url) => {
      urls.push(url);
      const r = replies[Math.min(urls.length - 1, replies.length - 1)]!;
      if (r instanceof Error) return Promise.reject(r);
      const text = typeof r.body === "string" ? r.body : JSON.stringify(r.body ?? null);
      return Promise.resolve({ status: r.status, text: () => Promise.resolve(text) });
    },
    updaterCheck: () => Promise.resolve(update === null ? null : ({ download: finishedDownload, install: () => Promise.resolve(), ...update } as Update)),
    restart: vi.fn(() => Promise.resolve()),
  };
  return Object.assign(host, { releaseHeld: () => release?.() });
}

const finishedDownload = (onEvent?: (e: DownloadEvent) => void) => {
  onEvent?.({ event: "Finished" });
  return Promise.resolve();
};

const offer = (version: string, extra: Record<string, unknown> = {}) => ({ status: 200, body: { version, channel: "stable", ...extra } });

beforeEach(() => localStorage.clear());
afterEach(() => setUpdateDepsForTests(null));

describe("the channel", () => {
  it.each([
    [null, "stable"],
    ["canary", "canary"],
    ["Canary", "stable"],
    ["beta", "stable"],
  ])("stored %j reads %s", (stored, channel) => {
    if (stored !== null) localStorage.setItem(UPDATE_CHANNEL_KEY, stored);
    expect(getUpdateChannel()).toBe(channel);
  });

  it("goes into the check's query", async () => {
    const host = fakeHost([{ status: 204 }]);
    setUpdateDepsForTests(host);
    setUpdateChannel("canary");
    await checkForUpdateNow();
    expect(host.urls[0]).toBe("http://127.0.0.1:5212/api/updates/check?platform=linux-x86_64&version=0.1.16&channel=canary");
  });
});

describe("the check", () => {
  it.each<[string, Reply[], UpdateState["status"][], Partial<Record<string, unknown>>]>([
    ["204 keeps an offer", [offer("0.2.0"), { status: 204 }], ["available", "available"], { version: "0.2.0" }],
    ["204 turns a failure into idle", [{ status: 500 }, { status: 204 }], ["check_failed", "idle"], {}],
    ["500", [{ status: 500 }], ["check_failed"], { error: "服务端返 500" }],
    ["invalid JSON", [{ status: 200, body: "{nope" }], ["check_failed"], {}],
    ["network failure", [new Error("Failed to connect")], ["check_failed"], { error: "Failed to connect" }],
    ["a reply with every field", [offer("0.2.0", { notes: "**新**", force: true, channel: "canary", pub_date: "2026-12-01T08:00:00Z" })], ["available"], { version: "0.2.0", notes: "**新**", force: true, channel: "canary", pubDate: "2026-12-01T08:00:00Z" }],
    ["a reply without notes or force", [offer("0.2.0")], ["available"], { notes: "", force: false }],
  ])("%s", async (_name, replies, statuses, last) => {
    setUpdateDepsForTests(fakeHost(replies));
    for (const status of statuses) {
      await checkForUpdateNow();
      expect(getUpdateState().status).toBe(status);
    }
    expect(getUpdateState()).toMatchObject(last);
  });

  it("runs one check at a time: a second call while one runs makes no request", async () => {
    const host = fakeHost([]);
    host.hold();
    setUpdateDepsForTests(host);
    const first = checkForUpdateNow();
    await checkForUpdateNow();
    await vi.waitFor(() => expect(host.urls).toHaveLength(1));
    host.releaseHeld();
    await first;
    expect(host.urls).toHaveLength(1);
  });

  it("a withdrawn version being offered or downloaded is cancelled with a notice, then the reply's version offered", async () => {
    let finishDownload: (() => void) | null = null;
    const host = fakeHost([offer("0.2.0"), offer("0.2.1", { revoked_versions: ["0.2.0"] })], {
      download: () => new Promise<void>((resolve) => (finishDownload = resolve)),
    });
    setUpdateDepsForTests(host);
    await checkForUpdateNow();
    const downloading = downloadUpdate();
    await vi.waitFor(() => expect(getUpdateState().status).toBe("downloading"));
    await checkForUpdateNow();
    expect(getUpdateState()).toMatchObject({ status: "available", version: "0.2.1" });
    expect(getToasts().at(-1)?.message).toBe("v0.2.0 已被官方撤回(可能存在严重问题),已自动取消安装。后续会推送新版本。");
    finishDownload!();
    await downloading;
    // The old download's end changes nothing.
    expect(getUpdateState()).toMatchObject({ status: "available", version: "0.2.1" });
  });

  it("polls at start and every four hours until stopped", async () => {
    vi.useFakeTimers();
    try {
      const host = fakeHost([{ status: 204 }]);
      setUpdateDepsForTests(host);
      startUpdatePolling();
      await vi.advanceTimersByTimeAsync(0);
      expect(host.urls).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(UPDATE_POLL_INTERVAL);
      expect(host.urls).toHaveLength(2);
      stopUpdatePolling();
      await vi.advanceTimersByTimeAsync(UPDATE_POLL_INTERVAL * 2);
      expect(host.urls).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("download and install", () => {
  async function offered(update: Partial<Update> | null) {
    const host = fakeHost([offer("0.2.0", { notes: "说明", pub_date: "2026-12-01T08:00:00Z", channel: "canary" })], update);
    setUpdateDepsForTests(host);
    await checkForUpdateNow();
    return host;
  }

  it.each<[string, DownloadEvent[], number[]]>([
    ["without a length the progress stays 0 until the end", [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 500 } }], [0, 0]],
    [
      "with a length it never shows 100 before the end",
      [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 494 } },
        { event: "Progress", data: { chunkLength: 500 } },
        { event: "Progress", data: { chunkLength: 6 } },
      ],
      [0, 49, 99, 99],
    ],
  ])("%s", async (_name, events, progress) => {
    const seen: number[] = [];
    await offered({
      download: (onEvent) => {
        const s = getUpdateState();
        if (s.status === "downloading") seen.push(s.progress);
        for (const e of events) {
          onEvent?.(e);
          const now = getUpdateState();
          if (now.status === "downloading" && e.event === "Progress") seen.push(now.progress);
        }
        onEvent?.({ event: "Finished" });
        return Promise.resolve();
      },
    });
    await downloadUpdate();
    expect(seen).toEqual(progress);
    expect(getUpdateState()).toEqual({ status: "ready_to_install", version: "0.2.0", force: false });
  });

  it("a failed download keeps version, notes and force; retry offers it again with its channel and date", async () => {
    await offered({ download: () => Promise.reject(new Error("更新包签名校验失败:签名不符")) });
    await downloadUpdate();
    expect(getUpdateState()).toEqual({ status: "download_failed", version: "0.2.0", notes: "说明", force: false, error: "更新包签名校验失败:签名不符" });
    retryDownload();
    expect(getUpdateState()).toEqual({ status: "available", version: "0.2.0", notes: "说明", force: false, channel: "canary", pubDate: "2026-12-01T08:00:00Z" });
  });

  it("without an update object from the updater the download fails with the causes", async () => {
    await offered(null);
    await downloadUpdate();
    const s = getUpdateState();
    expect(s.status).toBe("download_failed");
    expect(s.status === "download_failed" && s.error).toContain("签名格式或公钥不匹配");
  });

  it("installs and restarts; a failure can be retried", async () => {
    const install = vi.fn().mockRejectedValueOnce(new Error("安装更新失败:磁盘已满")).mockResolvedValue(undefined);
    const host = await offered({ install });
    await downloadUpdate();
    await installUpdate();
    expect(getUpdateState()).toMatchObject({ status: "install_failed", error: "安装更新失败:磁盘已满" });
    expect(host.restart).not.toHaveBeenCalled();
    retryInstall();
    expect(getUpdateState().status).toBe("ready_to_install");
    await installUpdate();
    expect(getUpdateState().status).toBe("installing");
    expect(host.restart).toHaveBeenCalledTimes(1);
  });

  /** A download that the test drives: its events, its end and its failure. */
  function heldDownload() {
    let emit: (e: DownloadEvent) => void = () => {};
    let finish!: () => void;
    let fail!: (err: Error) => void;
    const download = vi.fn(
      (onEvent?: (e: DownloadEvent) => void) =>
        new Promise<void>((resolve, reject) => {
          emit = (e) => onEvent?.(e);
          finish = resolve;
          fail = reject;
        }),
    );
    return {
      download,
      emit: (e: DownloadEvent) => emit(e),
      finish: () => {
        emit({ event: "Finished" });
        finish();
      },
      fail: (err: Error) => fail(err),
    };
  }

  /** A host whose check answers the given replies in turn and whose updater hands out downloads that the test holds. */
  async function downloadingWith(replies: Reply[]) {
    const runs: ReturnType<typeof heldDownload>[] = [];
    const install = vi.fn(() => Promise.resolve());
    const host = fakeHost(replies);
    host.updaterCheck = vi.fn(() => {
      const held = heldDownload();
      runs.push(held);
      return Promise.resolve({ download: held.download, install } as unknown as Update);
    });
    setUpdateDepsForTests(host);
    await checkForUpdateNow();
    const first = downloadUpdate();
    await vi.waitFor(() => expect(runs).toHaveLength(1));
    runs[0]!.emit({ event: "Started", data: { contentLength: 100 } });
    runs[0]!.emit({ event: "Progress", data: { chunkLength: 40 } });
    expect(getUpdateState()).toMatchObject({ status: "downloading", progress: 40 });
    return { host, runs, install, first };
  }

  it("a download closed early runs to its end and the next offer of that version installs it without a second download", async () => {
    const { host, runs, install, first } = await downloadingWith([offer("0.2.0")]);
    dismissUpdate();
    runs[0]!.emit({ event: "Progress", data: { chunkLength: 30 } });
    runs[0]!.finish();
    await first;
    expect(getUpdateState()).toEqual({ status: "idle" });
    await checkForUpdateNow();
    expect(getUpdateState()).toMatchObject({ status: "available", version: "0.2.0" });
    await downloadUpdate();
    expect(getUpdateState()).toEqual({ status: "ready_to_install", version: "0.2.0", force: false });
    expect(host.updaterCheck).toHaveBeenCalledTimes(1);
    await installUpdate();
    expect(install).toHaveBeenCalledTimes(1);
    expect(host.restart).toHaveBeenCalledTimes(1);
  });

  it("an offer made again while the closed download still runs joins it at its progress", async () => {
    const { host, runs, first } = await downloadingWith([offer("0.2.0")]);
    dismissUpdate();
    runs[0]!.emit({ event: "Progress", data: { chunkLength: 30 } });
    await checkForUpdateNow();
    const joined = downloadUpdate();
    expect(getUpdateState()).toMatchObject({ status: "downloading", version: "0.2.0", progress: 70 });
    runs[0]!.emit({ event: "Progress", data: { chunkLength: 10 } });
    expect(getUpdateState()).toMatchObject({ status: "downloading", progress: 80 });
    runs[0]!.finish();
    await Promise.all([first, joined]);
    expect(getUpdateState()).toEqual({ status: "ready_to_install", version: "0.2.0", force: false });
    expect(host.updaterCheck).toHaveBeenCalledTimes(1);
  });

  it("a closed download that fails later stays closed, and the next offer downloads anew", async () => {
    const { host, runs, first } = await downloadingWith([offer("0.2.0")]);
    dismissUpdate();
    runs[0]!.fail(new Error("下载更新失败:连接中断"));
    await first;
    expect(getUpdateState()).toEqual({ status: "idle" });
    await checkForUpdateNow();
    const again = downloadUpdate();
    await vi.waitFor(() => expect(runs).toHaveLength(2));
    expect(getUpdateState()).toMatchObject({ status: "downloading", progress: 0 });
    runs[1]!.finish();
    await again;
    expect(getUpdateState().status).toBe("ready_to_install");
    expect(host.updaterCheck).toHaveBeenCalledTimes(2);
  });

  it.each<[string, Reply]>([
    ["a 500", { status: 500 }],
    ["a network failure", new Error("Failed to connect")],
  ])("%s of a check during a forced download keeps the download and its finish", async (_name, failure) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { runs, first } = await downloadingWith([offer("0.2.0", { force: true }), failure]);
    await checkForUpdateNow();
    expect(getUpdateState()).toMatchObject({ status: "downloading", version: "0.2.0", force: true, progress: 40 });
    runs[0]!.finish();
    await first;
    expect(getUpdateState()).toEqual({ status: "ready_to_install", version: "0.2.0", force: true });
    // Nor does a failed check take the downloaded package away.
    await checkForUpdateNow();
    expect(getUpdateState()).toEqual({ status: "ready_to_install", version: "0.2.0", force: true });
    expect(warn).toHaveBeenCalledWith("[update] 检查更新失败,保留当前状态:", failure instanceof Error ? failure.message : "服务端返 500");
    warn.mockRestore();
  });

  it("transitions only from their states", async () => {
    const host = await offered({});
    await installUpdate(); // not downloaded yet
    retryInstall();
    retryDownload();
    expect(getUpdateState().status).toBe("available");
    dismissUpdate();
    await downloadUpdate(); // nothing offered
    expect(getUpdateState().status).toBe("idle");
    expect(host.restart).not.toHaveBeenCalled();
  });
});
