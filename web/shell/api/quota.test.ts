import { describe, expect, it, vi } from "vitest";
import { QuotaSignal, parseQuotaInfo } from "./quota";

describe("parseQuotaInfo", () => {
  it("reads the backend's 402 body", () => {
    const info = parseQuotaInfo({
      message: "算力不足",
      data: {
        errorCode: "QuotaExhausted",
        window5hRemaining: 0,
        window7dRemaining: 12000,
        tokenPackBalance: "250",
        rmbToTokenRate: 100000,
        window5hResetsAt: "2025-01-01T12:00:00Z",
        window7dResetsAt: 17,
      },
    });
    expect(info).toEqual({
      window5hRemaining: 0,
      window7dRemaining: 12000,
      tokenPackBalance: 250,
      rmbToTokenRate: 100000,
      window5hResetsAt: "2025-01-01T12:00:00Z",
      window7dResetsAt: null,
      backendMessage: "算力不足",
    });
  });

  it.each<[string, unknown]>([
    ["null (no JSON)", null],
    ["a text", "quota"],
    ["a list", [1, 2]],
    ["an object without data", { message: 5 }],
  ])("gives zeros, rate 100000 and no texts for %s", (_name, body) => {
    expect(parseQuotaInfo(body)).toEqual({
      window5hRemaining: 0,
      window7dRemaining: 0,
      tokenPackBalance: 0,
      rmbToTokenRate: 100000,
      window5hResetsAt: null,
      window7dResetsAt: null,
      backendMessage: null,
    });
  });

  it.each<[unknown, number]>([
    [42.5, 42.5],
    ["12", 12],
    [" 7 ", 7],
    ["abc", 0],
    [true, 0],
    [null, 0],
  ])("reads the number %j as %j", (value, expected) => {
    expect(parseQuotaInfo({ data: { window5hRemaining: value } }).window5hRemaining).toBe(expected);
  });

  it("turns a rate of 0, or one that is no number, into 100000", () => {
    expect(parseQuotaInfo({ data: { rmbToTokenRate: 0 } }).rmbToTokenRate).toBe(100000);
    expect(parseQuotaInfo({ data: { rmbToTokenRate: "x" } }).rmbToTokenRate).toBe(100000);
    expect(parseQuotaInfo({ data: { rmbToTokenRate: "5000" } }).rmbToTokenRate).toBe(5000);
  });
});

describe("QuotaSignal", () => {
  it("calls every listener in order of subscription, past one that throws", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const signal = new QuotaSignal();
    const seen: string[] = [];
    signal.subscribe(() => seen.push("first"));
    signal.subscribe(() => {
      throw new Error("broken dialog");
    });
    signal.subscribe((info) => seen.push(`third:${info.rmbToTokenRate}`));
    signal.notify(null);
    expect(seen).toEqual(["first", "third:100000"]);
    expect(warn).toHaveBeenCalledWith("[QuotaExhausted] listener 抛错:", expect.any(Error));
  });

  it("stops calling a listener once it is removed", () => {
    const signal = new QuotaSignal();
    const listener = vi.fn();
    const remove = signal.subscribe(listener);
    signal.notify({});
    remove();
    signal.notify({});
    expect(listener).toHaveBeenCalledTimes(1);
  });
});
