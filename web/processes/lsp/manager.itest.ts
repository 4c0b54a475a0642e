// The manager against the real host and the test server: which server serves a file, the
// start on demand with its handshake, shared and failed starts, documents and diagnostics.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { WorkdirLocator } from "../../engine/workdir";
import { workdirFiles } from "../../engine/workdir_files";
import { path } from "../../platform";
import { getPluginRegistry } from "../../provision/plugins";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { lspClientCapabilities, LspManager, type LspManagerOptions, type ScopedLspServer } from "./manager";
import { LSP_OVERRIDES_KEY, testLspServer } from "./overrides";
import { fakeServerArgs, PYTHON, readServerLog } from "./testdata/fake_server";
import { installMemoryStorage, type MemoryStorage } from "./testdata/memory_storage";
import { pathToFileUri } from "./uri";

/** Waits for what a server does in its own time; generous for a loaded machine. */
const WAIT = { timeout: 30_000, interval: 50 };

const enabled = integrationHosts() !== null;
// Long enough for a Python server to start on a loaded machine, well short of the real wait.
const SHORT_INITIALIZE_MS = 10_000;
// For a manager whose servers never answer: only the expiry is waited for.
const SILENT_INITIALIZE_MS = 500;

function testServer(name: string, flags: string[], extensions: Record<string, string> = { ".c": "c" }, extra: object = {}): ScopedLspServer {
  return {
    scopedName: `tests:${name}`,
    rawName: name,
    ownerPlugin: "tests",
    config: { command: PYTHON, args: fakeServerArgs(...flags), extensionToLanguage: extensions, ...extra },
  };
}

describe.skipIf(!enabled)(`LspManager through the host${skipReason()}`, () => {
  let base = "";
  let root = "";
  let storage: MemoryStorage;
  const managers: LspManager[] = [];
  const manager = (servers: () => ScopedLspServer[], initializeTimeoutMs?: LspManagerOptions["initializeTimeoutMs"]) => {
    const m = new LspManager({ collect: servers, ...(initializeTimeoutMs ? { initializeTimeoutMs } : {}) });
    managers.push(m);
    return m;
  };
  const builtinPlus = (...more: ScopedLspServer[]) => () => [...getPluginRegistry().collectLspServers(), ...more];

  beforeAll(async () => {
    requireHosts();
    base = await path.join(await path.documentDir(), "kelvro", "lsp-mgr-it");
  });
  beforeEach(() => {
    storage = installMemoryStorage();
    root = join(base, uniqueId("ws"));
    mkdirSync(root, { recursive: true });
  });
  /** The file calls of the working folder that is the workspace root. */
  const files = () => workdirFiles({ ensureWorkdir: () => Promise.resolve(root) } as unknown as WorkdirLocator, "conv_1");
  afterEach(async () => {
    for (const m of managers.splice(0)) await m.dispose();
  });

  /** A program standing in for a built-in server: the test server, logging what it receives. */
  function standIn(log: string): string {
    const script = join(root, uniqueId("stand-in"));
    writeFileSync(script, `#!/bin/sh\nexec ${PYTHON} ${fakeServerArgs("--log", log).join(" ")} "$@"\n`);
    chmodSync(script, 0o755);
    return script;
  }
  const initializeOptionsIn = (log: string) => readServerLog(log).find((m) => m.method === "initialize")?.params?.initializationOptions;

  it("starts the TypeScript server with its project server only; an override's initializationOptions take their place", async () => {
    const log = join(root, "ts.log");
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ typescript: { program: standIn(log) } }));
    expect(await manager(builtinPlus()).getOrStart(root, "builtin:typescript")).not.toBeNull();
    expect(initializeOptionsIn(log)).toEqual({ tsserver: { useSyntaxServer: "never" } });

    const own = join(root, "own.log");
    const options = { tsserver: { useSyntaxServer: "auto", logVerbosity: "off" }, preferences: { quotePreference: "single" } };
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ typescript: { program: standIn(own), initializationOptions: options } }));
    expect(await manager(builtinPlus()).getOrStart(root, "builtin:typescript")).not.toBeNull();
    expect(initializeOptionsIn(own)).toEqual(options);
    // The server test of the settings sends them too.
    const tested = join(root, "tested.log");
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ typescript: { program: standIn(tested), initializationOptions: options } }));
    expect(await testLspServer("typescript")).toEqual({ ok: true });
    expect(initializeOptionsIn(tested)).toEqual(options);
  });

  it("resolves files by extension whatever the markers; detection looks at the root's markers", async () => {
    const m = manager(builtinPlus());
    expect(await m.detectWorkspaceServers(root, files())).toEqual([]);
    expect(m.resolveServerForPath(join(root, "tool.py"))?.scopedName).toBe("builtin:python");
    expect(m.resolveServerForPath(join(root, "main.PY"))?.scopedName).toBe("builtin:python");
    expect(m.resolveServerForPath(join(root, "Makefile"))).toBeNull();
    expect(m.resolveServerForPath(join(root, "x.unknown"))).toBeNull();
    writeFileSync(join(root, "go.sum"), "");
    mkdirSync(join(root, "sub"));
    writeFileSync(join(root, "sub", "Cargo.toml"), "");
    expect((await m.detectWorkspaceServers(root, files())).map((s) => s.scopedName)).toEqual(["builtin:go"]);
  });

  it("a plugin's server for an extension wins only while the built-in one is disabled", () => {
    const plugin = testServer("py", [], { ".py": "python3" });
    const m = manager(builtinPlus(plugin));
    expect(m.resolveServerForPath("/w/a.py")?.scopedName).toBe("builtin:python");
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ python: { disabled: true } }));
    expect(m.resolveServerForPath("/w/a.py")?.scopedName).toBe("tests:py");
    expect(m.listLspServers().map((s) => s.scopedName)).toEqual(["builtin:typescript", "builtin:rust", "builtin:go", "tests:py"]);
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ python: { disabled: false, program: "  /opt/py-ls  " } }));
    const python = m.resolveServerForPath("/w/a.py")!;
    expect([python.scopedName, python.config.command, python.config.args]).toEqual(["builtin:python", "/opt/py-ls", ["--stdio"]]);
  });

  it("starts on demand with the exact handshake and opens each document once", async () => {
    const log = join(root, "server.log");
    // The built-in python server, run as the test server.
    const server = getPluginRegistry().collectLspServers().find((s) => s.scopedName === "builtin:python")!;
    const withLog: ScopedLspServer = { ...server, config: { ...server.config, command: PYTHON, args: fakeServerArgs("--log", log) } };
    const m2 = manager(() => [withLog]);
    writeFileSync(join(root, "main.PY"), "print(1)\n");
    const record = (await m2.getOrStart(root, "builtin:python"))!;
    expect(record).toMatchObject({ initialized: true, workspaceRoot: root, scopedName: "builtin:python" });
    const uri = await m2.ensureDocumentOpen(record, join(root, "main.PY"), files());
    expect(await m2.ensureDocumentOpen(record, join(root, "main.PY"), files())).toBe(uri);
    expect(await m2.getOrStart(root, "builtin:python")).toBe(record);
    await vi.waitFor(() => expect(readServerLog(log).length).toBe(3), WAIT);
    const [initialize, initialized, didOpen] = readServerLog(log);
    expect(initialize).toEqual({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: {
        processId: null,
        rootUri: pathToFileUri(root),
        capabilities: lspClientCapabilities(),
        workspaceFolders: [{ uri: pathToFileUri(root), name: root.split("/").at(-1) }],
      },
    });
    expect(initialized).toEqual({ jsonrpc: "2.0", method: "initialized", params: {} });
    expect(didOpen?.params).toEqual({ textDocument: { uri, languageId: "python", version: 1, text: "print(1)\n" } });
  });

  it("opens a file of a plugin's '.TS' key as plaintext and passes its initialization options", async () => {
    const log = join(root, "ts.log");
    storage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ typescript: { disabled: true } }));
    const plugin = testServer("ts", ["--log", log], { ".TS": "typescript" }, { initializationOptions: { fast: true } });
    const m = manager(builtinPlus(plugin));
    writeFileSync(join(root, "a.ts"), "let a = 1;\n");
    expect(m.resolveServerForPath(join(root, "a.ts"))?.scopedName).toBe("tests:ts");
    const record = (await m.getOrStart(root, "tests:ts"))!;
    await m.ensureDocumentOpen(record, join(root, "a.ts"), files());
    await vi.waitFor(() => expect(readServerLog(log).length).toBe(3), WAIT);
    const [initialize, , didOpen] = readServerLog(log);
    expect(initialize?.params?.initializationOptions).toEqual({ fast: true });
    expect((didOpen?.params?.textDocument as { languageId: string }).languageId).toBe("plaintext");
  });

  it("an unanswered initialize leaves no record, and the next call starts a new process", async () => {
    const log = join(root, "silent.log");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = manager(() => [testServer("silent", ["--no-initialize", "--log", log])], SILENT_INITIALIZE_MS);
    expect(await m.getOrStart(root, "tests:silent")).toBeNull();
    expect(m.servers.size).toBe(0);
    expect(warn.mock.calls.some((c) => c[0] === "[Lsp] initialize tests:silent 失败:" && String(c[1]).includes(`超时（${SILENT_INITIALIZE_MS}ms）`))).toBe(true);
    expect(await m.getOrStart(root, "tests:silent")).toBeNull();
    // Each start was a process of its own, asked by a client of its own: two expiries, two
    // exits, and request 1 all that either logged (a server stopped before it got to read its
    // input may have logged nothing, so the log is not waited for).
    const expiries = warn.mock.calls.filter((c) => c[0] === "[Lsp] initialize tests:silent 失败:").map((c) => String(c[1]));
    expect(expiries).toEqual([expect.stringContaining("initialize 超时"), expect.stringContaining("initialize 超时")]);
    await vi.waitFor(() => expect(warn.mock.calls.filter((c) => String(c[0]).startsWith("[Lsp] tests:silent server exited"))).toHaveLength(2), WAIT);
    expect(readServerLog(log).filter((msg) => msg.method !== "initialize" || msg.id !== 1)).toEqual([]);
  }, 60_000);

  it("two calls at once share one start: one process, one record", async () => {
    const log = join(root, "once.log");
    const m = manager(() => [testServer("once", ["--log", log])]);
    const [a, b] = await Promise.all([m.getOrStart(root, "tests:once"), m.getOrStart(root, "tests:once")]);
    expect(a).not.toBeNull();
    expect(b).toBe(a);
    expect(readServerLog(log).filter((msg) => msg.method === "initialize")).toHaveLength(1);
  });

  it("the late exit of a failed start leaves the pair's newer record alone", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let flags = ["--no-initialize", "--ignore-eof"];
    // The silent first start only has to expire; the second one must have time to answer.
    const m = manager(() => [testServer("again", flags)], () => (flags.length ? SILENT_INITIALIZE_MS : SHORT_INITIALIZE_MS));
    expect(await m.getOrStart(root, "tests:again")).toBeNull();
    flags = [];
    const fresh = await m.getOrStart(root, "tests:again");
    expect(fresh).not.toBeNull();
    // The first server ignores the end of its input and is killed after the grace.
    await vi.waitFor(() => expect(warn.mock.calls.some((c) => c[0] === `[Lsp] tests:again server exited (code=null) for ${root}`)).toBe(true), {
      timeout: 15_000,
    });
    expect(m.servers.get(root)?.get("tests:again")).toBe(fresh);
  }, 60_000);

  it("keeps published diagnostics by URI; a server's exit removes its record and the next call restarts", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const published = [{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 1 } }, message: "bad" }];
    const m = manager(() => [testServer("diag", ["--diagnostics", JSON.stringify(published)])]);
    writeFileSync(join(root, "a.c"), "x\n");
    const record = (await m.getOrStart(root, "tests:diag"))!;
    const uri = await m.ensureDocumentOpen(record, join(root, "a.c"), files());
    await vi.waitFor(() => expect(record.diagnostics.get(uri)).toEqual(published), WAIT);
    m.handleNotification(root, "tests:diag", "textDocument/publishDiagnostics", { uri, diagnostics: "not a list" });
    m.handleNotification(root, "tests:diag", "window/logMessage", { uri, diagnostics: [] });
    expect(record.diagnostics.get(uri)).toEqual(published);

    await expect(record.client.request("test/kill", {})).rejects.toThrow("LSP server 退出（code null）");
    expect(m.servers.size).toBe(0);
    expect(warn.mock.calls.some((c) => c[0] === `[Lsp] tests:diag server exited (code=null) for ${root}`)).toBe(true);
    const next = (await m.getOrStart(root, "tests:diag"))!;
    expect(next).not.toBe(record);
    expect(next.openDocs.size).toBe(0);
  });

  it("a program that cannot start gives null with its install hint in the warning; an unknown name gives null", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = manager(() => [{ ...testServer("gone", []), config: { command: "kelvro-no-such-ls", installHint: "apt install it" } }]);
    expect(await m.getOrStart(root, "tests:gone")).toBeNull();
    expect(warn).toHaveBeenCalledWith("[Lsp] start tests:gone 失败:", expect.stringContaining("LSP server spawn 失败(kelvro-no-such-ls)"), "\n安装提示: apt install it");
    expect(await m.getOrStart(root, "tests:nobody")).toBeNull();
    expect(m.servers.size).toBe(0);
  });

  it("closeWorkspace stops the workspace's servers and forgets them", async () => {
    const m = manager(() => [testServer("a", []), testServer("b", [])]);
    const a = (await m.getOrStart(root, "tests:a"))!;
    const b = (await m.getOrStart(root, "tests:b"))!;
    await m.closeWorkspace(root);
    expect(m.servers.has(root)).toBe(false);
    expect([a.client.stopped, b.client.stopped]).toEqual([true, true]);
  });

  it("dispose returns once every process it started has ended, a failed start's too", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const m = new LspManager({
      collect: () => [testServer("kept", []), testServer("mute", ["--no-initialize", "--ignore-eof"])],
      initializeTimeoutMs: (server) => (server.rawName === "mute" ? SILENT_INITIALIZE_MS : SHORT_INITIALIZE_MS),
    });
    expect(await m.getOrStart(root, "tests:kept")).not.toBeNull();
    expect(await m.getOrStart(root, "tests:mute")).toBeNull();
    await m.dispose();
    const exits = warn.mock.calls.map((c) => String(c[0])).filter((line) => line.includes("server exited"));
    expect(exits.sort()).toEqual([`[Lsp] tests:kept server exited (code=0) for ${root}`, `[Lsp] tests:mute server exited (code=null) for ${root}`]);
  }, 60_000);
});
