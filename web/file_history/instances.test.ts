// @vitest-environment jsdom
// The enabled flag over the page's local storage, and the one instance per
// conversation over a store that can fail.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileHistoryRepo } from "./repo";

const listSnapshots = vi.fn<FileHistoryRepo["listSnapshots"]>();
vi.mock("./repo", async (original) => ({
  ...(await original<typeof import("./repo")>()),
  createFileHistoryRepo: (): FileHistoryRepo => ({
    listSnapshots,
    upsertSnapshot: () => Promise.resolve(),
    deleteSnapshot: () => Promise.resolve(),
  }),
}));

const { getFileHistory, releaseFileHistory } = await import("./file_history");
const enabled = await import("./enabled");

describe("enabled flag", () => {
  beforeEach(() => {
    localStorage.clear();
    enabled.resetFileHistoryEnabledForTests();
  });
  afterEach(() => {
    enabled.resetFileHistoryEnabledForTests();
  });

  it.each<[string | null, boolean]>([
    [null, true],
    ["false", false],
    ["true", true],
    ["FALSE", true],
    ["0", true],
  ])("stored %j reads as %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem(enabled.FILE_HISTORY_ENABLED_KEY, stored);
    expect(enabled.isFileHistoryEnabled()).toBe(expected);
  });

  it("is read once per run, and a storage that fails to read means on", () => {
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage gone");
    });
    expect(enabled.isFileHistoryEnabled()).toBe(true);
    expect(enabled.isFileHistoryEnabled()).toBe(true);
    expect(getItem).toHaveBeenCalledTimes(1);
  });

  it("stores the flag, tells the listeners in registration order, and a removed one no more", () => {
    const heard: string[] = [];
    const offA = enabled.onFileHistoryEnabledChange((on) => heard.push(`a:${on}`));
    enabled.onFileHistoryEnabledChange((on) => heard.push(`b:${on}`));
    enabled.setFileHistoryEnabled(false);
    expect(localStorage.getItem(enabled.FILE_HISTORY_ENABLED_KEY)).toBe("false");
    expect(enabled.isFileHistoryEnabled()).toBe(false);
    offA();
    enabled.setFileHistoryEnabled(true);
    expect(localStorage.getItem(enabled.FILE_HISTORY_ENABLED_KEY)).toBe("true");
    expect(heard).toEqual(["a:false", "b:false", "b:true"]);
  });

  it("a storage that fails to write still switches the flag for this run", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const heard: boolean[] = [];
    enabled.onFileHistoryEnabledChange((on) => heard.push(on));
    enabled.setFileHistoryEnabled(false);
    expect(enabled.isFileHistoryEnabled()).toBe(false);
    expect(heard).toEqual([false]);
  });
});

describe("getFileHistory", () => {
  afterEach(() => {
    releaseFileHistory("conv_1");
    listSnapshots.mockReset();
  });

  it("callers during the first load share it; a failed load is not kept", async () => {
    let fail!: (err: Error) => void;
    listSnapshots.mockImplementationOnce(() => new Promise((_resolve, reject) => (fail = reject)));
    const first = getFileHistory("conv_1", "/w");
    const second = getFileHistory("conv_1", "/other");
    expect(second).toBe(first);
    fail(new Error("database locked"));
    await expect(first).rejects.toThrow("database locked");
    await expect(second).rejects.toThrow("database locked");

    listSnapshots.mockResolvedValueOnce([]);
    const history = await getFileHistory("conv_1", "/other");
    expect(history.workdir).toBe("/other");
    expect(await getFileHistory("conv_1", "/w")).toBe(history);
    expect(listSnapshots).toHaveBeenCalledTimes(2);
  });

  it("a release during the first load does not bring the instance back", async () => {
    let done!: () => void;
    listSnapshots.mockImplementationOnce(() => new Promise((resolve) => (done = () => resolve([]))));
    const first = getFileHistory("conv_1", "/w");
    releaseFileHistory("conv_1");
    done();
    const loaded = await first;
    listSnapshots.mockResolvedValueOnce([]);
    expect(await getFileHistory("conv_1", "/w")).not.toBe(loaded);
  });
});
