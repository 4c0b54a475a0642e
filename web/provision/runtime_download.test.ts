import { afterEach, describe, expect, it, vi } from "vitest";
import type { Channel } from "../platform";
import {
  downloadRuntimeArchive,
  formatByteSize,
  platformEntry,
  runtimeDownloadUrls,
  runtimePlatformKey,
  type RuntimeDownloadProgress,
  type RuntimeManifest,
} from "./runtime_download";

const invoke = vi.hoisted(() => vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null)));
vi.mock("../platform/ipc", () => ({ invoke }));

afterEach(() => {
  invoke.mockReset();
  vi.unstubAllGlobals();
});

describe("runtimeDownloadUrls", () => {
  it.each<[string, string, unknown, string[]]>([
    ["no mirrors", "https://a/rt.zip", [], ["https://a/rt.zip"]],
    ["mirrors in order", "https://a/rt.zip", ["https://b/rt.zip", "https://c/rt.zip"], ["https://a/rt.zip", "https://b/rt.zip", "https://c/rt.zip"]],
    ["a mirror repeating url", "https://a/rt.zip", ["https://a/rt.zip", "https://b/rt.zip"], ["https://a/rt.zip", "https://b/rt.zip"]],
    ["blank-padded copies", " https://a/rt.zip\t", ["https://a/rt.zip  ", "\nhttps://b/rt.zip", "https://b/rt.zip"], ["https://a/rt.zip", "https://b/rt.zip"]],
    ["empty and blank mirrors", "https://a/rt.zip", ["", "   ", "https://b/rt.zip"], ["https://a/rt.zip", "https://b/rt.zip"]],
    ["no mirrors list", "https://a/rt.zip", undefined, ["https://a/rt.zip"]],
    ["a mirrors value that is no list, or holds no texts", "https://a/rt.zip", "https://b/rt.zip", ["https://a/rt.zip"]],
    ["non-text entries", "https://a/rt.zip", [null, 7, "https://b/rt.zip"], ["https://a/rt.zip", "https://b/rt.zip"]],
  ])("%s", (_name, url, mirrors, expected) => {
    expect(runtimeDownloadUrls({ url, mirrors: mirrors as string[] })).toEqual(expected);
  });
});

describe("formatByteSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2 - 1, "1024.0 KB"],
    [1024 ** 2, "1.0 MB"],
    [52_428_800, "50.0 MB"],
    [1024 ** 3, "1.00 GB"],
    [1.5 * 1024 ** 3, "1.50 GB"],
  ])("%d → %s", (n, text) => {
    expect(formatByteSize(n)).toBe(text);
  });
});

describe("runtimePlatformKey", () => {
  it.each([
    ["Windows_NT", "", "windows-x86_64"],
    ["windows", "", "windows-x86_64"],
    ["Darwin", "Mozilla/5.0 (Macintosh; ARM Mac OS X 14_0)", "darwin-aarch64"],
    ["darwin", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "darwin-x86_64"],
    ["linux", "Mozilla/5.0 (X11; Linux aarch64)", "linux-x86_64"],
    ["freebsd", "", "linux-x86_64"],
  ])("OS type %s (%s) → %s", async (type, agent, key) => {
    invoke.mockImplementation(async (cmd) => (cmd === "plugin:os|os_type" ? type : null));
    vi.stubGlobal("navigator", { userAgent: agent });
    await expect(runtimePlatformKey()).resolves.toBe(key);
  });
});

describe("platformEntry", () => {
  const entry = { url: "https://a/rt.zip", mirrors: [], sha256: "ab", sizeBytes: 10 };
  it.each<[string, RuntimeManifest | null, boolean]>([
    ["the entry of this platform", { platforms: { "linux-x86_64": entry } }, true],
    ["no manifest", null, false],
    ["no platforms", { latestVersion: "3.11.2" }, false],
    ["platforms that is no object", { platforms: "linux-x86_64" as never }, false],
    ["another platform only", { platforms: { "windows-x86_64": entry } }, false],
    ["an empty url", { platforms: { "linux-x86_64": { ...entry, url: "" } } }, false],
    ["a blank url", { platforms: { "linux-x86_64": { ...entry, url: "  " } } }, false],
    ["a url that is no text", { platforms: { "linux-x86_64": { ...entry, url: 5 as never } } }, false],
    ["an inherited name", { platforms: {} }, false],
  ])("%s", (_name, manifest, found) => {
    expect(platformEntry(manifest, "linux-x86_64")).toBe(found ? entry : null);
    expect(platformEntry(manifest, "constructor")).toBeNull();
  });
});

describe("downloadRuntimeArchive", () => {
  it("sends the four arguments with a channel and hands on each step with zeros for missing counts", async () => {
    invoke.mockImplementation(async (_cmd, args) => {
      const channel = args?.onEvent as Channel<unknown>;
      channel.deliver({ phase: "started", total: 300 });
      channel.deliver({ phase: "progress", received: 100, total: 300 });
      channel.deliver({ phase: "verifying" });
      channel.deliver({ phase: "extracting" });
      channel.deliver({ phase: "done" });
      return null;
    });
    const seen: RuntimeDownloadProgress[] = [];
    await downloadRuntimeArchive({ url: "https://a/rt.zip", sha256: "AB", expectedSizeBytes: 300, onEvent: (e) => seen.push(e) });

    expect(invoke).toHaveBeenCalledTimes(1);
    const [cmd, args] = invoke.mock.calls[0]!;
    expect(cmd).toBe("download_runtime");
    expect(JSON.parse(JSON.stringify(args))).toEqual({
      url: "https://a/rt.zip",
      sha256: "AB",
      expectedSizeBytes: 300,
      onEvent: { __channel__: expect.any(Number) },
    });
    expect(seen).toEqual([
      { phase: "started", total: 300, received: 0 },
      { phase: "progress", total: 300, received: 100 },
      { phase: "verifying", total: 0, received: 0 },
      { phase: "extracting", total: 0, received: 0 },
      { phase: "done", total: 0, received: 0 },
    ]);
    expect((args?.onEvent as Channel<unknown>).closed).toBe(true);
  });

  it("rejects with the host's text and closes its channel", async () => {
    let channel: Channel<unknown> | undefined;
    invoke.mockImplementation(async (_cmd, args) => {
      channel = args?.onEvent as Channel<unknown>;
      throw "HTTP 404 Not Found 自:https://a/rt.zip";
    });
    await expect(downloadRuntimeArchive({ url: "https://a/rt.zip", sha256: "ab", expectedSizeBytes: 0, onEvent: () => undefined })).rejects.toBe(
      "HTTP 404 Not Found 自:https://a/rt.zip",
    );
    expect(channel?.closed).toBe(true);
  });
});
