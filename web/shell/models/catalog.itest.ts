// The model catalog against the real stand-in backend, through the real host.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { signedInTokens } from "../../test/accounts";
import { requests, resetBackend, setModels, holdBackendAlone } from "../../test/backend_control";
import { integrationHosts, skipReason } from "../../test/hosts";
import { ApiClient } from "../api/client";
import { FALLBACK_MODELS, ModelCatalogClient } from "./catalog";

await holdBackendAlone();

const enabled = integrationHosts() !== null;

async function signedInClient(extra: { baseUrl?: string } = {}) {
  const storage = await signedInTokens();
  return new ApiClient({
    storage,
    onForceLogout: vi.fn(),
    // Quick retries: the failure paths still make all six attempts.
    retryTiming: { baseDelayMs: 1, jitterMs: 0 },
    ...extra,
  });
}

describe.skipIf(!enabled)(`model catalog through the host${skipReason()}`, () => {
  beforeEach(async () => {
    await resetBackend();
  });

  it("lists the backend's models and knows their context windows afterwards", async () => {
    const client = await signedInClient();
    const catalog = new ModelCatalogClient({ client: () => client });
    expect(catalog.getContextWindowCached("test-small")).toBeUndefined();
    const models = await catalog.list();
    expect(models.map((m) => m.id)).toEqual(["deepseek-v4-flash", "deepseek-v4-pro", "test-small"]);
    expect(models.find((m) => m.id === "test-small")).toMatchObject({ supportsVision: true, supportsReasoning: true, contextWindow: 10000 });
    expect(catalog.getContextWindowCached("test-small")).toBe(10000);
    expect(catalog.getContextWindowCached("deepseek-v4-flash")).toBe(1_000_000);
  });

  it("makes one request for ten calls during one fetch, and none while the list is fresh", async () => {
    const client = await signedInClient();
    const catalog = new ModelCatalogClient({ client: () => client });
    const lists = await Promise.all(Array.from({ length: 10 }, () => catalog.list()));
    for (const list of lists) expect(list).toBe(lists[0]);
    await catalog.list();
    expect(await requests("/api/models")).toHaveLength(1);
  });

  it("falls back to the built-in models when the backend cannot be reached, and asks again next time", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // Nothing listens on port 1; the HTTP grant allows every https address.
    const client = await signedInClient({ baseUrl: "https://127.0.0.1:1" });
    const get = vi.spyOn(client, "get");
    const catalog = new ModelCatalogClient({ client: () => client });
    const models = await catalog.list();
    expect(models).toEqual(FALLBACK_MODELS);
    expect(catalog.getContextWindowCached("deepseek-v4-flash")).toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      "[ModelCatalogClient] 拉 /api/models 失败,用 fallback:",
      expect.objectContaining({ message: expect.stringContaining("网络异常:") }),
    );
    await catalog.list();
    expect(get).toHaveBeenCalledTimes(2);
  });

  it("falls back when the backend lists no model", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await setModels([]);
    const client = await signedInClient();
    const catalog = new ModelCatalogClient({ client: () => client });
    expect(await catalog.list()).toEqual(FALLBACK_MODELS);
    await setModels([{ id: "only-id" }, { id: "" }, "junk"]);
    const models = await catalog.list();
    expect(models).toEqual([
      expect.objectContaining({ id: "only-id", displayName: "only-id", tokenCostMultiplier: 1, supportedReasoningEfforts: ["off"] }),
    ]);
    expect(catalog.getContextWindowCached("only-id")).toBeUndefined();
  });
});
