import { posix } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The host as the platform modules reach it: the path service does the host's
// "/" arithmetic, the file service records folders, grants answer on demand.
const DOCUMENTS = "/home/u/Documents";
const made: string[] = [];
let grant: (path: string) => Promise<unknown> = () => Promise.resolve(null);
let mkdirError: string | null = null;
/** The host's answer to the check of where a path really leads (links followed while they stay inside). */
let hostExists: (args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(true);
const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
  switch (cmd) {
    case "plugin:path|resolve_directory":
      return DOCUMENTS;
    case "plugin:path|join":
      return posix.normalize((args.paths as string[]).filter((p) => p !== "").join("/"));
    case "plugin:path|normalize":
      return posix.normalize(args.path as string);
    case "plugin:fs|mkdir":
      expect(args.recursive).toBe(true);
      if (mkdirError !== null) throw mkdirError;
      made.push(args.path as string);
      return null;
    case "workdir_allow_path":
      return grant(args.path as string);
    case "plugin:fs|exists":
      return hostExists(args);
    default:
      throw new Error(`unexpected command ${cmd}`);
  }
});
vi.mock("../../platform/ipc", () => ({ invoke }));

const { setConversationDb } = await import("../../chat/conversation_store");
const { createFakeConversationDb } = await import("../../chat/fake_conversation_db");
const { WorkdirLocator, folderScopeKey, grantFolderScope, resetWorkdirCachesForTests } = await import("../workdir");

const grants = () => invoke.mock.calls.filter(([cmd]) => cmd === "workdir_allow_path").map(([, args]) => args);

let fake: ReturnType<typeof createFakeConversationDb>;

beforeEach(() => {
  resetWorkdirCachesForTests();
  invoke.mockClear();
  made.length = 0;
  mkdirError = null;
  grant = () => Promise.resolve(null);
  hostExists = () => Promise.resolve(true);
  fake = createFakeConversationDb([
    { id: "own", created_at: 1, updated_at: 1, workdir_path: null },
    { id: "chosen", created_at: 1, updated_at: 1, workdir_path: "/srv/proj" },
    { id: "slash", created_at: 1, updated_at: 1, workdir_path: "/srv/proj/" },
    { id: "narrow", created_at: 1, updated_at: 1, workdir_path: "/w" },
  ]);
  setConversationDb(fake.db);
});
afterEach(() => setConversationDb());

describe("folder grants", () => {
  it.each([
    ["C:\\data", "C:/data"],
    ["C:/data/", "C:/data"],
    ["D:\\Work\\Proj\\\\", "D:/Work/Proj"],
    ["/home/U/x//", "/home/U/x"],
    ["/a/proj", "/a/proj"],
  ])("keys %s as %s", (path, key) => {
    expect(folderScopeKey(path)).toBe(key);
  });

  it("asks the host once for spellings of one folder, overlapping calls included, with the path as given", async () => {
    let answer: () => void = () => undefined;
    grant = () => new Promise((resolve) => (answer = () => resolve(null)));
    const first = grantFolderScope("C:\\data");
    const second = grantFolderScope("C:/data/");
    answer();
    await Promise.all([first, second]);
    await grantFolderScope("C:/data");
    expect(grants()).toEqual([{ path: "C:\\data" }]);
  });

  it("grants folders that differ only in letter case separately", async () => {
    await grantFolderScope("/a/Proj");
    await grantFolderScope("/a/proj");
    await grantFolderScope("/a/Proj/");
    expect(grants()).toEqual([{ path: "/a/Proj" }, { path: "/a/proj" }]);
  });

  it("logs a refused grant, never fails its caller, and asks again next time", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    grant = () => Promise.reject("拒绝把根目录加进 fs scope: / —— 至少需要一层子目录");
    await expect(grantFolderScope("/")).resolves.toBe(false);
    expect(logged).toHaveBeenCalledWith("[workdir-scope] allow_directory 失败 /:", "拒绝把根目录加进 fs scope: / —— 至少需要一层子目录");
    grant = () => Promise.resolve(null);
    await expect(grantFolderScope("/")).resolves.toBe(true);
    await expect(grantFolderScope("/")).resolves.toBe(true);
    expect(grants()).toHaveLength(2);
  });
});

describe("ensureWorkdir", () => {
  it("creates the conversation's own folder under the user's documents folder, without a grant", async () => {
    await expect(new WorkdirLocator("u42").ensureWorkdir("own")).resolves.toBe(`${DOCUMENTS}/kelvro/users/u42/conversations/own`);
    await expect(new WorkdirLocator().ensureWorkdir("missing")).resolves.toBe(`${DOCUMENTS}/kelvro/users/default/conversations/missing`);
    expect(made).toEqual([`${DOCUMENTS}/kelvro/users/u42/conversations/own`, `${DOCUMENTS}/kelvro/users/default/conversations/missing`]);
    expect(grants()).toEqual([]);
  });

  it("names a conversation's own folder once per user, and makes it again at every call", async () => {
    const joins = () => invoke.mock.calls.filter(([cmd]) => cmd === "plugin:path|join").length;
    const folder = `${DOCUMENTS}/kelvro/users/u1/conversations/own`;
    await expect(new WorkdirLocator("u1").ensureWorkdir("own")).resolves.toBe(folder);
    await expect(new WorkdirLocator("u1").ensureWorkdir("own")).resolves.toBe(folder);
    expect(joins()).toBe(1);
    expect(made).toEqual([folder, folder]);
    await expect(new WorkdirLocator("u2").ensureWorkdir("own")).resolves.toBe(`${DOCUMENTS}/kelvro/users/u2/conversations/own`);
    expect(joins()).toBe(2);
  });

  it("asks for a known folder's creation in the caller's own task, own or chosen", async () => {
    for (const id of ["own", "chosen"]) {
      await new WorkdirLocator().ensureWorkdir(id);
      made.length = 0;
      const again = new WorkdirLocator().ensureWorkdir(id);
      expect(made).toHaveLength(1);
      await expect(again).resolves.toBe(made[0]);
    }
  });

  it("grants and creates a chosen folder, reading the row once per process for all locators", async () => {
    await expect(new WorkdirLocator("a").ensureWorkdir("chosen")).resolves.toBe("/srv/proj");
    await expect(new WorkdirLocator("b").ensureWorkdir("chosen")).resolves.toBe("/srv/proj");
    expect(grants()).toEqual([{ path: "/srv/proj" }]);
    expect(made).toEqual(["/srv/proj", "/srv/proj"]);
    expect(fake.queries.filter((q) => q.includes("workdir_path"))).toHaveLength(1);
  });

  it("answers a chosen folder whose grant failed as it is, without creating it, and creates it once a later grant succeeds", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    grant = () => Promise.reject("allow_directory 失败: path is not absolute");
    // With the grant refused the host would refuse the creation too, and the send would fail.
    mkdirError = "forbidden path: /srv/proj";
    await expect(new WorkdirLocator().ensureWorkdir("chosen")).resolves.toBe("/srv/proj");
    expect(made).toEqual([]);
    expect(logged).toHaveBeenCalledTimes(1);
    mkdirError = null;
    grant = () => Promise.resolve(null);
    await expect(new WorkdirLocator().ensureWorkdir("chosen")).resolves.toBe("/srv/proj");
    expect(made).toEqual(["/srv/proj"]);
    expect(grants()).toHaveLength(2);
  });

  it("refuses an empty conversation id and passes a failed folder creation on", async () => {
    await expect(new WorkdirLocator().ensureWorkdir("")).rejects.toThrow("conversationId 不能为空");
    mkdirError = "Permission denied (os error 13)";
    await expect(new WorkdirLocator().ensureWorkdir("own")).rejects.toBe("Permission denied (os error 13)");
    await expect(new WorkdirLocator().ensureWorkdir("chosen")).rejects.toBe("Permission denied (os error 13)");
  });
});

describe("resolveInWorkdir", () => {
  const own = `${DOCUMENTS}/kelvro/users/default/conversations/own`;
  it.each<[string, string, string | null]>([
    ["own", "sub/../a.txt", `${own}/a.txt`],
    ["own", "  notes/a.md  ", `${own}/notes/a.md`],
    ["own", ".", own],
    ["own", "./", `${own}/`],
    ["own", "sub/", `${own}/sub/`],
    ["own", "../x", null],
    ["own", "sub/../../x", null],
    ["own", "a/../../x", null],
    ["own", "..", null],
    ["own", "notes..txt", `${own}/notes..txt`],
    ["own", "v1..2.txt", `${own}/v1..2.txt`],
    ["own", "..hidden/x", `${own}/..hidden/x`],
    ["own", "a../b", `${own}/a../b`],
    ["own", "", null],
    ["own", "   ", null],
    ["own", "D:\\x.txt", null],
    ["own", "c:/x.txt", null],
    ["own", "/etc/x", null],
    ["own", "\\\\server\\share\\x", null],
    ["narrow", "../w2/f", null],
    ["narrow", "f", "/w/f"],
    ["slash", "a.txt", "/srv/proj/a.txt"],
    ["slash", ".", "/srv/proj"],
  ])("in %s, %j gives %j", async (conversation, path, expected) => {
    await expect(new WorkdirLocator().resolveInWorkdir(conversation, path)).resolves.toBe(expected);
  });

  it("asks the host where the path really leads, and refuses what the host refuses", async () => {
    const refused = `${own}/appdata/mcp.json`;
    hostExists = (args) =>
      args.path === refused ? Promise.reject(`path not allowed by the scope of the main window: ${refused}`) : Promise.resolve(false);
    const locator = new WorkdirLocator();
    await expect(locator.resolveInWorkdir("own", "appdata/mcp.json", "write")).resolves.toBeNull();
    await expect(locator.resolveInWorkdir("own", "new/a.md", "write")).resolves.toBe(`${own}/new/a.md`);
    expect(invoke).toHaveBeenCalledWith("plugin:fs|exists", { path: refused, workdir: own, write: true });
    expect(invoke).toHaveBeenCalledWith("plugin:fs|exists", { path: `${own}/new/a.md`, workdir: own, write: true });
    await locator.resolveInWorkdir("chosen", "a.txt");
    expect(invoke).toHaveBeenCalledWith("plugin:fs|exists", { path: "/srv/proj/a.txt", workdir: "/srv/proj" });
    // Any other failure of the check is left to the tool's own call.
    hostExists = () => Promise.reject("Permission denied (os error 13)");
    await expect(locator.resolveInWorkdir("own", "a.txt")).resolves.toBe(`${own}/a.txt`);
  });
});
