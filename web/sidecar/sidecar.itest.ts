// The sidecar's tools through the real headless host, with the host tests' scriptable
// stand-in as the sidecar's script: progress reaches the run, an abort cancels the
// call on the sidecar, a network request is answered by the grant rules, and a
// sidecar that was killed is started again by the next call.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ToolEvent } from "../engine/tool";
import { toolContext } from "../engine/tests/helpers";
import { integrationHosts, requireHosts, skipReason } from "../test/hosts";
import { SidecarManager } from "./manager";
import type { SidecarToolAdapter } from "./tool_adapter";

const enabled = integrationHosts() !== null;
const FAKE_SIDECAR = fileURLToPath(new URL("../../tests/sidecar/fake_sidecar.py", import.meta.url));

let dir = "";
let manager: SidecarManager;

/** The pids of the sidecars started so far, in order. */
function starts(): number[] {
  try {
    return readFileSync(join(dir, "starts"), "utf8").trim().split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

/** Every line the sidecars received, parsed. */
function received(): Record<string, unknown>[] {
  return readdirSync(dir)
    .filter((f) => f.startsWith("received-"))
    .flatMap((f) => readFileSync(join(dir, f), "utf8").split("\n").filter(Boolean))
    .map((line) => JSON.parse(line) as Record<string, unknown>);
}

async function scriptTool(): Promise<SidecarToolAdapter> {
  const adapters = await manager.getAdapters();
  expect(manager.failureReason).toBeNull();
  return adapters.find((a) => a.name === "py__script")!;
}

async function runScript(steps: unknown[], signal?: AbortSignal, onItem?: (item: ToolEvent) => void): Promise<ToolEvent[]> {
  const adapter = await scriptTool();
  const items: ToolEvent[] = [];
  const ctx = toolContext({ conversationId: "", ...(signal ? { signal } : {}) });
  for await (const item of adapter.call({ steps }, ctx)) {
    items.push(item);
    onItem?.(item);
  }
  return items;
}

describe.skipIf(!enabled)(`sidecar tools through the host${skipReason()}`, () => {
  beforeAll(() => {
    requireHosts();
    dir = mkdtempSync(join(tmpdir(), "kelvro-sidecar-it-"));
    writeFileSync(join(dir, "tools.json"), JSON.stringify([{ name: "script", description: "plays its steps", schema: { type: "object" } }]));
    const main = join(dir, "main.py");
    writeFileSync(
      main,
      [
        "import os, runpy, sys",
        `os.environ["FAKE_SIDECAR_DIR"] = ${JSON.stringify(dir)}`,
        `sys.argv = [${JSON.stringify(FAKE_SIDECAR)}]`,
        `runpy.run_path(${JSON.stringify(FAKE_SIDECAR)}, run_name="__main__")`,
        "",
      ].join("\n"),
    );
    manager = new SidecarManager({
      getLocations: async () => ({
        runtimeRoot: dir,
        pythonExe: "/usr/bin/python3",
        pythonHostMain: main,
        pythonPackagesBase: null,
        pythonPackagesExtra: null,
        uvBinary: null,
        uvxBinary: null,
        candidatesTried: [dir],
      }),
    });
  });
  afterAll(async () => {
    await manager?.stop();
    // The stop does not wait for the sidecar to end (its input closes and it ends by itself), so
    // it may still be writing its log here: the removal tries again while the folder fills.
    if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 20 });
  });

  it("starts the sidecar once, lists its tools and passes a call's progress on before its result", async () => {
    const items = await runScript([{ progress: { phase: "stdout", text: "一" } }, { progress: { phase: "exec_done", outputs_count: 2 } }, { result: { pages: 3 } }]);
    expect(items).toEqual([
      { type: "progress", data: { phase: "stdout", text: "一" } },
      { type: "progress", data: { phase: "exec_done", outputs_count: 2 } },
      { type: "final", content: '{\n  "pages": 3\n}', isError: false },
    ]);
    expect(manager.snapshot()).toMatchObject({ status: "running", toolCount: 1 });
    expect(starts()).toHaveLength(1);
  });

  it("an abort ends the run at once with 中断 and cancels the call on the sidecar", async () => {
    const controller = new AbortController();
    const items = await runScript([{ progress: { phase: "stdout", text: "waiting" } }, { wait_cancel: true }, { result: "too late" }], controller.signal, (item) => {
      if (item.type === "progress") controller.abort();
    });
    expect(items.at(-1)).toEqual({ type: "final", content: "sidecar 工具失败 [中断]:用户取消", isError: true });
    const call = received().filter((l) => l.method === "call").at(-1)!;
    await expect.poll(() => received().some((l) => l.method === "cancel" && l.target === call.id)).toBe(true);
  });

  it("a network request of the sidecar is answered by the grant rules", async () => {
    const items = await runScript([
      { host_request: { kind: "net_grant", req_id: "g1", payload: { url: "http://127.0.0.1:5212/x.pdf" } } },
      { wait_host_response: "g1" },
      { result_from_response: true },
    ]);
    expect(JSON.parse((items.at(-1) as { content: string }).content)).toEqual({
      granted: false,
      reason: "仅允许 https(http 不安全;真要抓 http 资源需老师在 UI 显式批准 — Phase 1+ 接通)",
    });
  });

  it("a killed sidecar is restarted by the next call, which then succeeds", async () => {
    await scriptTool();
    const [pid] = starts().slice(-1);
    process.kill(pid!, "SIGKILL");
    await expect.poll(() => {
      try {
        process.kill(pid!, 0);
        return false;
      } catch {
        return true;
      }
    }).toBe(true);

    const items = await runScript([{ result: "又好了" }]);
    expect(items[0]).toMatchObject({ type: "progress", data: { phase: "sidecar_restarting" } });
    expect(items.at(-1)).toEqual({ type: "final", content: "又好了", isError: false });
    expect(starts()).toHaveLength(2);
    expect(manager.snapshot()).toMatchObject({ status: "running", restartCount: 0 });
  });
});
