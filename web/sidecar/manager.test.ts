import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { Channel } from "../platform/channel";
import { deferred } from "../engine/tests/helpers";
import type { RuntimeLocations } from "../provision/runtime_locations";
import { createFakeSidecarHost, DOCUMENTS } from "./fake_sidecar_host";

const host = createFakeSidecarHost();
// Static imports above reach the host module before `host` is made: the mock looks it up per call.
vi.mock("../platform/ipc", () => ({ invoke: (...args: Parameters<typeof host.invoke>) => host.invoke(...args) }));

const { setAuthState } = await import("../shell/auth/auth_store");
const { SidecarManager, SIDECAR_START_TIMEOUT_MS, launchSidecar } = await import("./manager");

const LOCATIONS: RuntimeLocations = {
  runtimeRoot: "/rt",
  pythonExe: "/rt/python/bin/python3",
  pythonHostMain: "/res/python-host/main.py",
  pythonPackagesBase: null,
  pythonPackagesExtra: "/rt/python-packages-extra",
  uvBinary: "/rt/bin/uv",
  uvxBinary: "/rt/bin/uvx",
  candidatesTried: ["/rt"],
};

const TOOLS = [
  { name: "pdf_get_metadata", description: "x".repeat(100), schema: { type: "object" } },
  { name: "pdf_extract_text", description: "抽文本", schema: { type: "object" } },
];

function newManager(locations: Partial<RuntimeLocations> = {}) {
  return new SidecarManager({ getLocations: async () => ({ ...LOCATIONS, ...locations }), now: () => 1_700_000_000_000 });
}

const commands = () => host.invoke.mock.calls.map(([cmd]) => cmd).filter((c) => c.startsWith("sidecar_"));

let warn: MockInstance<typeof console.warn>;

beforeEach(() => {
  host.reset();
  host.handlers.set("sidecar_call", () => TOOLS);
  setAuthState({ kind: "unauthenticated" } as never);
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("starting", () => {
  it("two callers share one start, which subscribes, lists and wraps every tool", async () => {
    const manager = newManager();
    const seen: string[] = [];
    manager.subscribe((s) => seen.push(s.status));
    const [a, b] = await Promise.all([manager.getAdapters(), manager.getAdapters()]);
    expect(a).toBe(b);
    expect(a.map((t) => t.name)).toEqual(["py__pdf_get_metadata", "py__pdf_extract_text"]);
    expect(commands()).toEqual(["sidecar_start", "sidecar_subscribe_host_requests", "sidecar_call"]);
    expect(host.calls("sidecar_start")).toEqual([
      {
        pythonExe: LOCATIONS.pythonExe,
        hostMain: LOCATIONS.pythonHostMain,
        packagesBase: null,
        packagesExtra: LOCATIONS.pythonPackagesExtra,
        conversationsRoot: `${DOCUMENTS}/kelvro/users/default/conversations`,
      },
    ]);
    expect(manager.snapshot()).toEqual({ status: "running", failureReason: null, toolCount: 2, restartCount: 0, lastStartedAt: 1_700_000_000_000 });
    expect(seen).toEqual(["starting", "running"]);
    // Running: the cached adapters, nothing asked of the host.
    expect(await manager.getAdapters()).toBe(a);
    expect(commands()).toHaveLength(3);
  });

  it("a launch with its own grant service subscribes that one and summarises the tools", async () => {
    const handle = vi.fn(async () => ({ granted: true, reason: "test" }));
    const launched = await launchSidecar({ ...LOCATIONS, hostMain: LOCATIONS.pythonHostMain, packagesBase: null, packagesExtra: null, conversationsRoot: null, manager: null, netGrantService: { handle } });
    expect(launched.toolsMeta).toEqual([
      { name: "py__pdf_get_metadata", description: "x".repeat(80) },
      { name: "py__pdf_extract_text", description: "抽文本" },
    ]);
    expect(launched.adapters.map((a) => a.manager)).toEqual([null, null]);
    (host.calls("sidecar_subscribe_host_requests")[0]!.onEvent as Channel).deliver({ kind: "net_grant", req_id: "r", payload: {} });
    await vi.waitFor(() => expect(handle).toHaveBeenCalledWith("net_grant", {}));
  });

  it("the conversations root follows the signed-in account", async () => {
    setAuthState({ kind: "authenticated", user: { id: "u42", phone: "1", nickname: null, organizationId: null, createdAt: "", lastLoginAt: null } });
    await newManager().start();
    expect(host.calls("sidecar_start")[0]!.conversationsRoot).toBe(`${DOCUMENTS}/kelvro/users/u42/conversations`);
  });

  it("answers the sidecar's network requests with the grant rules, a null payload with the failure answer", async () => {
    await newManager().start();
    (host.calls("sidecar_subscribe_host_requests")[0]!.onEvent as Channel).deliver({ kind: "net_grant", req_id: "r1", payload: { url: "http://127.0.0.1:5212/x.pdf" } });
    (host.calls("sidecar_subscribe_host_requests")[0]!.onEvent as Channel).deliver({ kind: "net_grant", req_id: "r2", payload: null });
    await vi.waitFor(() => expect(host.calls("sidecar_send_host_response")).toHaveLength(2));
    expect(host.calls("sidecar_send_host_response").map((a) => a.input)).toEqual([
      { req_id: "r1", result: { granted: false, reason: "仅允许 https(http 不安全;真要抓 http 资源需老师在 UI 显式批准 — Phase 1+ 接通)" } },
      { req_id: "r2", result: { granted: false, reason: expect.stringMatching(/^host 处理异常:.+/) } },
    ]);
  });

  it.each<[string, Partial<RuntimeLocations>, string]>([
    ["no interpreter", { pythonExe: null }, `runtime 资源缺失:pythonExe=null hostMain=${LOCATIONS.pythonHostMain}`],
    ["no host script", { pythonHostMain: "" }, `runtime 资源缺失:pythonExe=${LOCATIONS.pythonExe} hostMain=`],
  ])("a runtime without %s fails before the host is asked", async (_, locations, reason) => {
    const manager = newManager(locations);
    expect(await manager.start()).toEqual([]);
    expect(manager.snapshot()).toMatchObject({ status: "stopped", failureReason: reason, restartCount: 1 });
    expect(commands()).toEqual([]);
  });

  it("a start that times out is dropped; the sidecar it started is found by the next start", async () => {
    vi.useFakeTimers();
    const late = deferred();
    host.handlers.set("sidecar_start", () => late.promise);
    const manager = new SidecarManager({ getLocations: async () => LOCATIONS });
    const first = manager.start();
    await vi.advanceTimersByTimeAsync(SIDECAR_START_TIMEOUT_MS - 1);
    expect(manager.status).toBe("starting");
    await vi.advanceTimersByTimeAsync(1);
    expect(await first).toEqual([]);
    expect(manager.snapshot()).toMatchObject({ status: "stopped", failureReason: "sidecar 启动超时(>15000ms)", restartCount: 1 });

    late.resolve("ok");
    await vi.advanceTimersByTimeAsync(0);
    expect(manager.status).toBe("stopped");
    host.handlers.set("sidecar_start", () => Promise.reject("sidecar 已在运行,先 stop"));
    expect(await manager.getAdapters()).toHaveLength(2);
    expect(manager.snapshot()).toMatchObject({ status: "running", failureReason: null, restartCount: 0 });
    expect(host.calls("sidecar_stop")).toEqual([]);
  });

  it("gives up after three failures in a row, answers no tools without trying, and a restart recovers", async () => {
    const manager = newManager();
    host.handlers.set("sidecar_call", () => Promise.reject("sidecar 进程已死,等不到响应"));
    await manager.getAdapters();
    await manager.getAdapters();
    expect(manager.snapshot()).toMatchObject({ status: "stopped", restartCount: 2 });
    await manager.getAdapters();
    expect(manager.snapshot()).toMatchObject({
      status: "failed",
      failureReason: "连续 3 次启动失败,最后一次:sidecar 进程已死,等不到响应",
      restartCount: 3,
      toolCount: 0,
    });
    expect(warn).toHaveBeenLastCalledWith("[SidecarManager] 启动失败(第 3 次):sidecar 进程已死,等不到响应");
    // No stop went out with the failures.
    expect(host.calls("sidecar_stop")).toEqual([]);

    const before = host.invoke.mock.calls.length;
    expect(await manager.getAdapters()).toEqual([]);
    expect(host.invoke.mock.calls.length).toBe(before);

    host.handlers.set("sidecar_call", () => TOOLS);
    expect(await manager.restart()).toBe(true);
    expect(manager.snapshot()).toMatchObject({ status: "running", restartCount: 0, toolCount: 2 });
    expect(commands().slice(-4)).toEqual(["sidecar_stop", "sidecar_start", "sidecar_subscribe_host_requests", "sidecar_call"]);
  });

  it("a listing that is not a list fails the start with its PROTOCOL text", async () => {
    host.handlers.set("sidecar_call", () => ({ not: "a list" }));
    const manager = newManager();
    await manager.start();
    expect(manager.failureReason).toBe('list_tools 返回非数组:{"not":"a list"}');
  });
});

describe("a dead sidecar", () => {
  it("marking it unhealthy stops it; the retry's start waits for that stop", async () => {
    const manager = newManager();
    await manager.start();
    const stop = deferred();
    host.handlers.set("sidecar_stop", () => stop.promise);
    manager.markUnhealthy("工具 t 报告 sidecar 已死:x");
    expect(manager.snapshot()).toMatchObject({ status: "stopped", failureReason: "工具 t 报告 sidecar 已死:x", toolCount: 0 });

    const retry = manager.ensureRunningForRetry();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls("sidecar_start")).toHaveLength(1);
    stop.resolve("stopped");
    expect(await retry).toBe(true);
    expect(commands().slice(-4)).toEqual(["sidecar_stop", "sidecar_start", "sidecar_subscribe_host_requests", "sidecar_call"]);
  });

  it("marking a stopped or failed manager changes nothing and sends no stop", async () => {
    const manager = newManager();
    manager.markUnhealthy("x");
    manager.status = "failed";
    manager.markUnhealthy("y");
    expect(manager.snapshot()).toMatchObject({ status: "failed", failureReason: null });
    expect(host.calls("sidecar_stop")).toEqual([]);
  });

  it("a retry tries once more after the manager gave up", async () => {
    const manager = newManager();
    manager.status = "failed";
    manager.restartCount = 3;
    expect(await manager.ensureRunningForRetry()).toBe(true);
    expect(manager.restartCount).toBe(0);
  });
});

it("a listener that throws is logged and the others are still called", async () => {
  const manager = newManager();
  const other = vi.fn();
  manager.subscribe(() => {
    throw new Error("bad listener");
  });
  manager.subscribe(other);
  manager.notify();
  expect(other).toHaveBeenCalledWith(manager.snapshot());
  expect(warn).toHaveBeenCalledWith("[SidecarManager] listener 抛错:", expect.any(Error));
});
