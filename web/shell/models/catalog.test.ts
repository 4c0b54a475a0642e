import { describe, expect, it, vi } from "vitest";
import { FALLBACK_MODELS, ModelCatalogClient, parseModelInfo, parseModelList } from "./catalog";

describe("parseModelInfo", () => {
  it("fills every field of an entry that holds only an id", () => {
    expect(parseModelInfo({ id: "m" })).toEqual({
      id: "m",
      provider: "",
      vendorModel: "",
      displayName: "m",
      tokenCostMultiplier: 1,
      supportsReasoning: false,
      supportedReasoningEfforts: ["off"],
      defaultReasoningEffort: "off",
      supportsTools: false,
      supportsStreamingReasoning: false,
      supportsVision: false,
    });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["a context window of 0", { contextWindow: 0 }, { contextWindow: undefined }],
    ["a context window of -5", { contextWindow: -5 }, { contextWindow: undefined }],
    ["a context window as text", { contextWindow: "128000" }, { contextWindow: undefined }],
    ["a context window of 128000", { contextWindow: 128000 }, { contextWindow: 128000 }],
    ["flags that are not exactly true", { supportsVision: "true", supportsTools: 1 }, { supportsVision: false, supportsTools: false }],
    ["efforts with other kinds", { supportedReasoningEfforts: ["off", 3, "high", null] }, { supportedReasoningEfforts: ["off", "high"] }],
    ["a multiplier as text", { tokenCostMultiplier: "12" }, { tokenCostMultiplier: 1 }],
    ["a display name that is no text", { displayName: 5 }, { displayName: "m" }],
  ])("reads %s", (_name, extra, expected) => {
    const model = parseModelInfo({ id: "m", ...extra });
    expect(model).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined)));
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(model).not.toHaveProperty(key);
  });

  it("skips entries that are no object or have no usable id", () => {
    expect(parseModelList([null, "m", { id: "" }, { id: 3 }, { name: "x" }, { id: "ok" }]).map((m) => m.id)).toEqual(["ok"]);
    expect(parseModelList({ models: [{ id: "x" }] })).toEqual([]);
  });
});

function fakeClient(...answers: unknown[]) {
  const get = vi.fn(async () => {
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return next;
  });
  return { get };
}

describe("ModelCatalogClient", () => {
  it("keeps a fetched list for 24 hours", async () => {
    let now = 1_000;
    const client = fakeClient([{ id: "a", contextWindow: 10 }], [{ id: "b" }]);
    const catalog = new ModelCatalogClient({ client: () => client, now: () => now });
    expect((await catalog.list()).map((m) => m.id)).toEqual(["a"]);
    now += 86_400_000 - 1;
    expect((await catalog.list()).map((m) => m.id)).toEqual(["a"]);
    expect(catalog.getContextWindowCached("a")).toBe(10);
    now += 1;
    expect((await catalog.list()).map((m) => m.id)).toEqual(["b"]);
    expect(client.get).toHaveBeenCalledTimes(2);
    expect(client.get).toHaveBeenCalledWith("/api/models");
  });

  it.each<[string, unknown]>([
    ["a failed request", new Error("网络异常:refused")],
    ["an empty list", []],
    ["a payload that is no list", { data: [] }],
  ])("falls back to the built-in list after %s, without keeping it", async (_name, first) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const client = fakeClient(first, [{ id: "later" }]);
    const catalog = new ModelCatalogClient({ client: () => client });
    const models = await catalog.list();
    expect(models).toEqual(FALLBACK_MODELS);
    expect(catalog.getContextWindowCached("deepseek-v4-flash")).toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[ModelCatalogClient] 拉 /api/models 失败,用 fallback:", expect.anything());
    expect((await catalog.list()).map((m) => m.id)).toEqual(["later"]);
  });

  it("knows no context window of a model it has not fetched", async () => {
    const catalog = new ModelCatalogClient({ client: () => fakeClient([{ id: "a" }]) });
    await catalog.list();
    expect(catalog.getContextWindowCached("a")).toBeUndefined();
    expect(catalog.getContextWindowCached("zzz")).toBeUndefined();
  });
});
