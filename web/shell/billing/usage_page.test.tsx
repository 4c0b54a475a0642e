import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, snapshot } from "./test_fixtures";
import type { DailyPoints, LlmByDay, ModelUsageRow, RowsByModel, UsageRates } from "./usage_client";
import { cachedText, pointsPerYuan, uncachedInput, UsagePage, usageTierName, yuanText } from "./usage_page";

afterEach(cleanup);

const row = (fields: Partial<ModelUsageRow> = {}): ModelUsageRow => ({
  source: "llm",
  model: "deepseek-v4-pro",
  callCount: 3,
  rawInputTokens: 12_000,
  rawOutputTokens: 3_000,
  cachedReadTokens: 2_000,
  cachedWriteTokens: 0,
  tokenCost: 250_000,
  ...fields,
});

const rates = (fields: Partial<UsageRates> = {}): UsageRates => ({
  rmbToTokenRate: 100_000,
  llm: [{ model: "deepseek-v4-pro", inputPer1MToken: 1_200_000, outputPer1MToken: 2_400_000, cacheReadPer1MToken: 120_000, cacheWritePer1MToken: null }],
  image: [{ model: "img", low: 2000, medium: 5000, high: 10000 }],
  webSearch: [],
  embedding: [{ model: "emb", per1MToken: 2000 }],
  ...fields,
});

describe("by-model figures", () => {
  it.each([
    ["raw less both cached", row({ rawInputTokens: 1000, cachedReadTokens: 300, cachedWriteTokens: 200 }), 500, "500"],
    ["cached beyond raw", row({ rawInputTokens: 100, cachedReadTokens: 300, cachedWriteTokens: 50 }), 0, "350"],
    ["nothing cached", row({ rawInputTokens: 1234, cachedReadTokens: 0, cachedWriteTokens: 0 }), 1234, "—"],
    ["only written", row({ rawInputTokens: 5000, cachedReadTokens: 0, cachedWriteTokens: 1500 }), 3500, "1.5k"],
  ])("%s", (_what, r, uncached, cached) => {
    expect(uncachedInput(r)).toBe(uncached);
    expect(cachedText(r)).toBe(cached);
  });

  it.each([
    ["the rates' rate", rates({ rmbToTokenRate: 50_000 }), snapshot({ rmbToTokenRate: 200_000 }), 50_000],
    ["the snapshot's without rates", null, snapshot({ rmbToTokenRate: 200_000 }), 200_000],
    ["100000 without either", null, null, 100_000],
  ])("≈¥ uses %s", (_what, r, s, rate) => {
    expect(pointsPerYuan(r, s)).toBe(rate);
  });

  it("writes yuan with two decimals, or — without a rate", () => {
    expect(yuanText(250_000, 100_000)).toBe("¥2.50");
    expect(yuanText(1, 100_000)).toBe("¥0.00");
    expect(yuanText(250_000, 0)).toBe("—");
    expect(yuanText(250_000, -5)).toBe("—");
  });

  it.each([
    ["free", "免费"],
    ["basic", "基础"],
    ["pro", "Pro"],
    ["team", "团队"],
    ["plus", "plus"],
  ])("names the tier %s %s", (code, name) => {
    expect(usageTierName(code)).toBe(name);
  });
});

const days = (n: number) => Array.from({ length: n }, (_, i) => `2026-01-${String(i + 1).padStart(2, "0")}`);

function fakeClient() {
  return {
    getSnapshot: vi.fn(() => Promise.resolve(snapshot({ tierCode: "team", tierExpiresAt: "2026-03-01T00:00:00Z" }))),
    getRates: vi.fn(() => Promise.resolve(rates())),
    getTimeseries: vi.fn((d = 15): Promise<DailyPoints> => Promise.resolve({ days: d, points: days(d).map((date, i) => ({ date, tokenCost: i * 1000 })) })),
    getByModel: vi.fn((d = 15): Promise<RowsByModel> => Promise.resolve({ days: d, rows: [row(), row({ source: "websearch", model: "stub", rawInputTokens: 0, cachedReadTokens: 0, tokenCost: 500 })] })),
    getLlmByDay: vi.fn(
      (d = 15): Promise<LlmByDay> =>
        Promise.resolve({
          days: d,
          models: [
            { model: "deepseek-v4-pro", points: days(d).map((date, i) => ({ date, cachedInput: i, uncachedInput: 2 * i, output: 3 * i })) },
            { model: "idle-model", points: days(d).map((date) => ({ date, cachedInput: 0, uncachedInput: 0, output: 0 })) },
          ],
        }),
    ),
  };
}

const section = (id: string) => screen.getByTestId(id);

describe("UsagePage", () => {
  it("draws every section from the five reads", async () => {
    const client = fakeClient();
    render(<UsagePage client={client} />);
    await screen.findByRole("img", { name: "近期用量趋势曲线" });
    expect(within(section("usage-status")).getByText(/^套餐:团队 · 至 /)).toBeTruthy();
    expect(within(section("usage-trend")).getByText("近 15 天合计 105.0k 算力点")).toBeTruthy();
    expect(section("usage-trend").querySelectorAll("[data-testid=trend-dot]")).toHaveLength(15);
    const table = within(section("usage-by-model"));
    expect(table.getByText("2 个模型 / 服务")).toBeTruthy();
    expect(table.getByText("LLM")).toBeTruthy();
    expect(table.getByText("搜索")).toBeTruthy();
    expect(table.getByText("¥2.50")).toBeTruthy();
    expect(table.getByText("10.0k")).toBeTruthy();
    const llm = within(section("usage-llm"));
    expect(llm.getByText("2 个 LLM 模型 · 由下到上:输出 / 输入(未命中) / 输入(缓存)")).toBeTruthy();
    expect(llm.getByRole("img", { name: "deepseek-v4-pro 每日用量堆叠柱状图" })).toBeTruthy();
    // 6 × (0 + 1 + … + 14)
    expect(llm.getByText("630 token")).toBeTruthy();
    expect(llm.getByText("这段时间没有调用")).toBeTruthy();
    const prices = within(section("usage-rates"));
    expect(prices.getByText("基础锚:¥1 = 100.0k 算力点")).toBeTruthy();
    expect(prices.getByText("大模型")).toBeTruthy();
    expect(prices.getByText("1.20M")).toBeTruthy();
    expect(prices.queryByText("网络搜索(每次)")).toBeNull();
    expect(prices.getByText("—")).toBeTruthy();
  });

  it("shows the quota as — and a warning bar above 80 %", async () => {
    const client = fakeClient();
    client.getSnapshot.mockResolvedValue(
      snapshot({
        window5h: { quota: 0, used: 1234, remaining: 0, resetsAt: null },
        window7d: { quota: 1000, used: 810, remaining: 190, resetsAt: "2026-01-05T00:00:00Z" },
      }),
    );
    render(<UsagePage client={client} />);
    const w5 = await screen.findByTestId("usage-window-5 小时窗口");
    expect(w5.textContent).toContain("1.2k / —");
    const w7 = screen.getByTestId("usage-window-7 日窗口");
    expect(w7.textContent).toContain("810 / 1.0k");
    expect(w7.textContent).toContain("重置于");
    expect(w7.querySelector<HTMLElement>("[data-warning]")!.dataset.warning).toBe("true");
    expect(w5.querySelector<HTMLElement>("[data-warning]")!.dataset.warning).toBe("false");
  });

  it("lets each read fail alone", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const client = fakeClient();
    client.getRates.mockRejectedValue(new Error("网络异常:down"));
    client.getByModel.mockRejectedValue(new Error("网络异常:down"));
    client.getSnapshot.mockRejectedValue(new Error("网络异常:down"));
    render(<UsagePage client={client} />);
    expect(await within(section("usage-rates")).findByText("规则加载失败。")).toBeTruthy();
    expect(within(section("usage-by-model")).getByText("这段时间没有调用记录。")).toBeTruthy();
    expect(within(section("usage-status")).getByText("加载中…")).toBeTruthy();
    expect(within(section("usage-trend")).getByRole("img")).toBeTruthy();
    expect(within(section("usage-llm")).getAllByRole("img")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps the snapshot and rates shown when a reload of them fails, and empties a failed series", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const client = fakeClient();
    render(<UsagePage client={client} />);
    await screen.findByRole("img", { name: "近期用量趋势曲线" });
    client.getSnapshot.mockRejectedValue(new Error("x"));
    client.getRates.mockRejectedValue(new Error("x"));
    client.getTimeseries.mockRejectedValue(new Error("x"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    expect(within(section("usage-status")).getByText(/^套餐:团队/)).toBeTruthy();
    expect(within(section("usage-rates")).getByText("大模型")).toBeTruthy();
    expect(within(section("usage-trend")).getByText("这段时间没有用量记录。")).toBeTruthy();
    expect(within(section("usage-trend")).getByText("暂无数据")).toBeTruthy();
  });

  it("reloads all five reads with the new range, and a slower earlier load never overwrites it", async () => {
    const client = fakeClient();
    const slow = deferred<DailyPoints>();
    client.getTimeseries.mockReturnValueOnce(slow.promise);
    render(<UsagePage client={client} />);
    expect(screen.getByText("当前余量 · 近 15 天趋势 · 模型用量 · 计费规则")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "7 天" })));
    expect(screen.getByText("当前余量 · 近 7 天趋势 · 模型用量 · 计费规则")).toBeTruthy();
    for (const read of [client.getTimeseries, client.getByModel, client.getLlmByDay]) expect(read).toHaveBeenLastCalledWith(7);
    expect(client.getSnapshot).toHaveBeenCalledTimes(2);
    expect(client.getRates).toHaveBeenCalledTimes(2);
    expect(await within(section("usage-trend")).findByText(/^近 7 天合计/)).toBeTruthy();
    await act(async () => slow.resolve({ days: 15, points: [{ date: "2026-01-01", tokenCost: 1 }] }));
    expect(within(section("usage-trend")).getByText(/^近 7 天合计/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", false);
  });

  it("shows … while the first load runs", () => {
    const client = fakeClient();
    const never = () => new Promise<never>(() => undefined);
    client.getSnapshot.mockImplementation(never);
    client.getRates.mockImplementation(never);
    client.getTimeseries.mockImplementation(never);
    client.getByModel.mockImplementation(never);
    client.getLlmByDay.mockImplementation(never);
    render(<UsagePage client={client} />);
    expect(screen.getAllByText("…")).toHaveLength(5);
    expect(screen.getByRole("button", { name: "刷新" })).toHaveProperty("disabled", true);
  });
});
