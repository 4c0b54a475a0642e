import { describe, expect, it, vi } from "vitest";

const invoke = vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>("/x"));
vi.mock("./ipc", () => ({ invoke }));

const path = await import("./path");

describe("path", () => {
  it.each([
    ["documentDir", () => path.documentDir(), "resolve_directory", { directory: "Document" }],
    ["appLocalDataDir", () => path.appLocalDataDir(), "resolve_directory", { directory: "AppLocalData" }],
    ["appConfigDir", () => path.appConfigDir(), "resolve_directory", { directory: "AppConfig" }],
    ["tempDir", () => path.tempDir(), "resolve_directory", { directory: "Temp" }],
    ["resourceDir", () => path.resourceDir(), "resolve_directory", { directory: "Resource" }],
    ["homeDir", () => path.homeDir(), "resolve_directory", { directory: "Home" }],
    ["join", () => path.join("/a", "b", "../c"), "join", { paths: ["/a", "b", "../c"] }],
    ["normalize", () => path.normalize("/a/./b"), "normalize", { path: "/a/./b" }],
    ["resolve", () => path.resolve("a", "b"), "resolve", { paths: ["a", "b"] }],
    ["dirname", () => path.dirname("/a/b"), "dirname", { path: "/a/b" }],
    ["basename", () => path.basename("/a/b.md"), "basename", { path: "/a/b.md" }],
    ["basename with ext", () => path.basename("/a/b.md", ".md"), "basename", { path: "/a/b.md", ext: ".md" }],
    ["extname", () => path.extname("/a/b.md"), "extname", { path: "/a/b.md" }],
    ["isAbsolute", () => path.isAbsolute("a"), "is_absolute", { path: "a" }],
  ])("%s sends its arguments", async (_name, call, cmd, args) => {
    invoke.mockClear();
    await expect(call()).resolves.toBe("/x");
    expect(invoke).toHaveBeenCalledWith(`plugin:path|${cmd}`, args);
  });

  it("asks the host for the documents folder once, and again after a failure", async () => {
    // A page's first asking: the module loaded afresh.
    vi.resetModules();
    const path = await import("./path");
    const asked = () => invoke.mock.calls.filter(([, args]) => args?.directory === "Document").length;
    invoke.mockClear();
    invoke.mockRejectedValueOnce(new Error("the Document folder cannot be determined"));
    await expect(path.documentDir()).rejects.toThrow("cannot be determined");
    expect(await Promise.all([path.documentDir(), path.documentDir()])).toEqual(["/x", "/x"]);
    await expect(path.documentDir()).resolves.toBe("/x");
    expect(asked()).toBe(2);
    // The other folders are asked every time.
    await path.homeDir();
    await path.homeDir();
    expect(invoke.mock.calls.filter(([, args]) => args?.directory === "Home")).toHaveLength(2);
  });

  it("uses the host's separator", () => {
    expect(path.sep).toBe("/");
  });
});
