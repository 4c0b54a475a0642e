// The home folder chosen as the working folder holds the application's own folders
// (its database, its rules, its cache and state): no tool that reads shows what is in
// them. This file talks to a kelvro-headless of its own, whose whole home folder it
// grants, so the other files' hosts keep their narrower scope.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { skipReason } from "../../test/hosts";

const own = vi.hoisted(() => {
  // The setup file connected the platform to the shared host; this file loads it anew.
  vi.resetModules();
  return { home: "", stop: null as (() => Promise<unknown>) | null };
});

vi.mock("../../platform/ipc", async () => {
  const { HEADLESS_READY, isolatedHome, start, stop } = await import("../../test/host_processes");
  const { selectTransport } = await import("../../platform/transport");
  const actual = await vi.importActual<typeof import("../../platform/ipc")>("../../platform/ipc");
  const { WebSocket } = await import("ws");
  const bin = process.env.KELVRO_HEADLESS_BIN;
  if (!bin) return actual;
  const { home, env } = isolatedHome("kelvro-web-own-folders-");
  own.home = home;
  const started = await start("headless-own-folders", bin, [], env, HEADLESS_READY);
  own.stop = () => stop(started.child, () => started.child.stdin?.end());
  const url = new URL(started.match[1]!);
  const client = new actual.IpcClient(
    selectTransport({ location: { href: url.href, protocol: url.protocol, host: url.host } }, WebSocket as never),
  );
  return { ...actual, invoke: (cmd: string, args?: Record<string, unknown>) => client.invoke(cmd, args) };
});

const { integrationHosts } = await import("../../test/hosts");
const enabled = integrationHosts() !== null;

/** A text only the planted files hold, so a search that finds it found one of them. */
const SECRET = "只在应用自己的文件里";

describe.skipIf(!enabled)(`the application's own folders, with the home folder as the working folder${skipReason()}`, () => {
  let run: (name: string, input: Record<string, unknown>) => Promise<{ text: string; isError: boolean }>;
  const planted = ["config/com.kelvro.app/kelvro.db", "data/com.kelvro.app/permissions.json", "cache/com.kelvro.app/page.txt", "state/com.kelvro.app/session.txt"];

  beforeAll(async () => {
    // (The host starts, and names its home folder, once the platform is first loaded.)
    const { invoke } = await import("../../platform/ipc");
    if (own.home === "") throw new Error("this file's host did not start");
    for (const file of planted) {
      mkdirSync(join(own.home, file, ".."), { recursive: true });
      writeFileSync(join(own.home, file), `${SECRET} ${file}\n`);
    }
    writeFileSync(join(own.home, "notes.txt"), "用户自己的笔记\n");
    await invoke("workdir_allow_path", { path: own.home });
    const { FixedLocator } = await import("./itest_harness");
    const { createFileTools } = await import(".");
    const { FileReadStateCache } = await import("./read_state");
    const { toolContext } = await import("./itest_harness");
    const { createConversation } = await import("../../engine/conversation");
    const { runToolStream } = await import("../../engine/tool_pipeline");
    const locator = new FixedLocator(own.home);
    const tools = createFileTools(locator, new FileReadStateCache());
    run = async (name, input) => {
      const call = { id: `call_${name}`, name, argumentsJson: JSON.stringify(input), parsed: input };
      for await (const event of runToolStream(call, toolContext("conv-own", locator), createConversation({ id: "conv-own" }), tools, () => Promise.resolve(), {
        maxToolResultChars: 1_000_000,
      })) {
        if (event.type === "tool_result_done") return { text: event.result, isError: event.isError };
      }
      throw new Error(`${name}: no result`);
    };
  });
  afterAll(async () => {
    await own.stop?.();
  });

  it.each(planted)("read_file %s is refused", async (file) => {
    expect(await run("read_file", { path: file })).toEqual({ text: `路径无效或越界:${file}(必须是 conv dir 内的相对路径)`, isError: true });
  });

  it("no listing, glob or search shows what is in them; the rest of the home folder reads as before", async () => {
    expect(await run("list_files", { path: "config/com.kelvro.app" })).toEqual({ text: "路径无效或越界:config/com.kelvro.app", isError: true });
    const listed = await run("list_files", { recursive: true });
    expect(listed.isError).toBe(false);
    // The folders are named where they lie, and nothing in them.
    expect(listed.text).toContain("- dir: config/com.kelvro.app/");
    expect(listed.text).toContain("- file: notes.txt");
    for (const file of planted) expect(listed.text).not.toContain(file);
    const found = await run("find_files", { glob: "**/*.{db,json,txt}" });
    expect(found.text).toContain("- notes.txt");
    for (const file of planted) expect(found.text).not.toContain(file);
    expect((await run("grep_files", { pattern: SECRET })).text).toMatch(/^Found 0 files/);
    expect((await run("grep_files", { pattern: SECRET, path: "data/com.kelvro.app" })).text).toBe("path 无效或越界:data/com.kelvro.app");
    expect(await run("read_file", { path: "notes.txt" })).toEqual({ text: "     1→用户自己的笔记\n     2→", isError: false });
  });

  it("a file handed over by its absolute path is not read from them either", async () => {
    const { workdirFiles } = await import("../../engine/workdir_files");
    const { FixedLocator } = await import("./itest_harness");
    const files = workdirFiles(new FixedLocator(join(own.home, "Documents")), "conv-own");
    for (const file of planted) {
      await expect(files.outsideWorkdir.readFile(join(own.home, file))).rejects.toThrow(
        `path not allowed by the scope of the main window: ${join(own.home, file)}`,
      );
    }
    expect(new TextDecoder().decode(await files.outsideWorkdir.readFile(join(own.home, "notes.txt")))).toBe("用户自己的笔记\n");
  });
});
