import { afterEach, describe, expect, it, vi } from "vitest";
import {
  getModelCatalog,
  ONE_TIME_LOADS,
  registerOneTimeLoad,
  registerSharedService,
  resetSharedServicesForTests,
  runOneTimeLoads,
  sharedService,
  SHARED_SERVICE_ROWS,
  startFirstTurnServices,
  type SharedServiceTypes,
} from "../shared_services";
import { getModelCatalog as shellCatalog } from "../../shell/models/catalog";

afterEach(() => resetSharedServicesForTests());

describe("shared services", () => {
  it("has one row per service of the table, and the catalog over the backend client on first use", () => {
    expect(SHARED_SERVICE_ROWS).toHaveLength(17);
    expect(getModelCatalog()).toBe(shellCatalog());
    expect(getModelCatalog()).toBe(getModelCatalog());
  });

  it("makes a service at registration, on first use, or at the first turn; an unregistered row has none", () => {
    const made: string[] = [];
    registerSharedService("memoryRepo", () => (made.push("memoryRepo"), "repo"));
    expect(made).toEqual(["memoryRepo"]);
    const upload = { name: "request_upload" } as unknown as SharedServiceTypes["requestUploadTool"];
    registerSharedService("requestUploadTool", () => (made.push("upload"), upload));
    const sidecar = { getAdapters: async () => [] };
    registerSharedService("sidecarManager", () => (made.push("sidecar"), sidecar));
    expect(made).toEqual(["memoryRepo"]);
    expect(sharedService("sidecarManager")).toBeUndefined();
    expect(sharedService("requestUploadTool")).toBe(upload);
    expect(sharedService("requestUploadTool")).toBe(upload);
    startFirstTurnServices();
    startFirstTurnServices();
    expect(sharedService("sidecarManager")).toBe(sidecar);
    expect(made).toEqual(["memoryRepo", "upload", "sidecar"]);
    expect(sharedService("skillRegistry")).toBeUndefined();
    // Registered after the first turn: made at once.
    const permissions = { request: async () => ({ allowed: true }), getMode: () => "default" as const };
    registerSharedService("permissionService", () => permissions);
    expect(sharedService("permissionService")).toBe(permissions);
    expect(() => registerSharedService("memoryRepo", () => "again")).toThrow();
  });
});

describe("one-time loads", () => {
  it("run in order, once; a second turn does not wait for a running load; a failure is logged once and not retried", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const order: string[] = [];
    let finishAgents: () => void = () => undefined;
    let skillsRuns = 0;
    registerOneTimeLoad("backgroundTasks", { failureLog: "[AsyncAgentTaskList] 恢复失败,跳过:", run: async () => void order.push("tasks") });
    registerOneTimeLoad("userAgents", {
      failureLog: "[chat] user agent 加载失败,跳过:",
      run: () => new Promise<void>((resolve) => (finishAgents = () => (order.push("agents"), resolve()))),
    });
    registerOneTimeLoad("userSkills", {
      failureLog: "[chat] skill 加载失败,跳过:",
      run: async () => {
        skillsRuns += 1;
        order.push("skills");
        throw new Error("skills folder unreadable");
      },
    });
    expect(ONE_TIME_LOADS).toEqual(["userSkills", "userAgents", "mcpServers", "runtimeStatus", "backgroundTasks"]);

    const first = runOneTimeLoads();
    await vi.waitFor(() => expect(order).toEqual(["skills"]));
    // The second turn finds every started flag set and goes on; the loads it
    // starts itself (background tasks) it still awaits.
    await runOneTimeLoads();
    expect(order).toEqual(["skills", "tasks"]);
    finishAgents();
    await first;
    expect(order).toEqual(["skills", "tasks", "agents"]);
    await runOneTimeLoads();
    expect(skillsRuns).toBe(1);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[chat] skill 加载失败,跳过:", expect.objectContaining({ message: "skills folder unreadable" }));
  });
});
