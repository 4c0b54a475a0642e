import { afterEach, describe, expect, it, vi } from "vitest";
import { resetSharedServicesForTests, runOneTimeLoads } from "../engine/shared_services";
import {
  getRuntimeManager,
  registerRuntimeManager,
  RuntimeManager,
  type RuntimeStatusSnapshot,
  type UvStatus,
  type UvVersionInfo,
} from "./runtime_manager";

const invoke = vi.hoisted(() => vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve<unknown>(null)));
vi.mock("../platform/ipc", () => ({ invoke }));

const BOTH: UvVersionInfo = { uvAvailable: true, uvVersion: "uv 0.8.4", uvxAvailable: true, uvxVersion: "uvx 0.8.4" };
const ONLY_UV: UvVersionInfo = { uvAvailable: true, uvVersion: "uv 0.8.4", uvxAvailable: false, uvxVersion: null };
const NONE: UvVersionInfo = { uvAvailable: false, uvVersion: null, uvxAvailable: false, uvxVersion: null };

afterEach(() => {
  vi.restoreAllMocks();
  invoke.mockReset();
});

describe("RuntimeManager.refreshStatus", () => {
  type Before = { uvStatus: UvStatus; uvVersion: string | null; uvFailureReason: string | null };
  const fresh: Before = { uvStatus: "unknown", uvVersion: null, uvFailureReason: null };
  const ready: Before = { uvStatus: "ready", uvVersion: "uv 0.7.0", uvFailureReason: null };
  const missingAfterFailure: Before = { uvStatus: "missing", uvVersion: null, uvFailureReason: "old failure" };

  it.each<[string, Before, UvVersionInfo | { reject: unknown }, RuntimeStatusSnapshot]>([
    ["first probe finds both", fresh, BOTH, { uvStatus: "ready", uvVersion: "uv 0.8.4", uvFailureReason: null }],
    ["first probe finds uv without uvx", fresh, ONLY_UV, { uvStatus: "missing", uvVersion: null, uvFailureReason: null }],
    ["first probe finds nothing", fresh, NONE, { uvStatus: "missing", uvVersion: null, uvFailureReason: null }],
    ["found after missing, clearing the old failure", missingAfterFailure, BOTH, { uvStatus: "ready", uvVersion: "uv 0.8.4", uvFailureReason: null }],
    ["missing again keeps the old failure", missingAfterFailure, NONE, { uvStatus: "missing", uvVersion: null, uvFailureReason: "old failure" }],
    ["ready stays when uv goes missing", ready, NONE, { uvStatus: "ready", uvVersion: "uv 0.7.0", uvFailureReason: null }],
    ["a newer version replaces the old one", ready, BOTH, { uvStatus: "ready", uvVersion: "uv 0.8.4", uvFailureReason: null }],
    ["a failed call before any answer", fresh, { reject: "command check_uv_version not granted" }, { uvStatus: "unknown", uvVersion: null, uvFailureReason: "command check_uv_version not granted" }],
    ["a failed call after ready sets only the reason", ready, { reject: new Error("连接断开") }, { uvStatus: "ready", uvVersion: "uv 0.7.0", uvFailureReason: "连接断开" }],
  ])("%s", async (_name, before, answer, after) => {
    invoke.mockImplementation(() => ("reject" in answer ? Promise.reject(answer.reject) : Promise.resolve(answer)));
    const manager = new RuntimeManager();
    Object.assign(manager, before);
    const seen: RuntimeStatusSnapshot[] = [];
    manager.subscribe((s) => seen.push(s));

    await expect(manager.refreshStatus()).resolves.toBeUndefined();

    expect(invoke).toHaveBeenCalledWith("check_uv_version");
    expect(manager.snapshot()).toEqual(after);
    expect(seen).toEqual([after]);
  });

  it("hands every listener the same fresh snapshot in subscription order; a throwing one is logged and the rest still run", async () => {
    const manager = new RuntimeManager(async () => BOTH);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const calls: Array<[string, RuntimeStatusSnapshot]> = [];
    manager.subscribe((s) => calls.push(["first", s]));
    manager.subscribe(() => {
      throw new Error("boom");
    });
    const unsubscribe = manager.subscribe((s) => calls.push(["third", s]));
    const removed = vi.fn();
    manager.subscribe(removed)();

    await manager.refreshStatus();

    expect(calls.map(([who]) => who)).toEqual(["first", "third"]);
    const [[, first], [, third]] = calls as [[string, RuntimeStatusSnapshot], [string, RuntimeStatusSnapshot]];
    expect(first).toBe(third);
    expect(removed).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[RuntimeManager] listener 抛错:", new Error("boom"));

    first.uvStatus = "missing";
    expect(manager.uvStatus).toBe("ready");

    unsubscribe();
    await manager.refreshStatus();
    expect(calls.map(([who]) => who)).toEqual(["first", "third", "first"]);
  });
});

describe("the page's runtime manager", () => {
  afterEach(() => {
    resetSharedServicesForTests();
    registerRuntimeManager();
  });

  it("is one instance made at load, refreshed once by the first turns and logged", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    invoke.mockResolvedValue(BOTH);
    const manager = getRuntimeManager();
    expect(getRuntimeManager()).toBe(manager);
    expect(manager.uvStatus).toBe("unknown");

    await runOneTimeLoads();
    await runOneTimeLoads();

    expect(invoke).toHaveBeenCalledTimes(1);
    expect(manager.snapshot()).toEqual({ uvStatus: "ready", uvVersion: "uv 0.8.4", uvFailureReason: null });
    expect(info).toHaveBeenCalledWith("[chat] uv runtime status=ready", "uv 0.8.4");
  });

  it("logs an empty version when uv is missing", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    invoke.mockResolvedValue(NONE);
    await runOneTimeLoads();
    expect(info).toHaveBeenCalledWith("[chat] uv runtime status=missing", "");
  });

  it("answers an error, not a stand-in, while no manager is registered", () => {
    resetSharedServicesForTests();
    expect(() => getRuntimeManager()).toThrow("runtime manager 未注册");
  });
});
