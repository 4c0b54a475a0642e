import { describe, expect, it } from "vitest";
import { formatHms, timeToReset } from "./time_texts";

const NOW = Date.UTC(2026, 0, 1, 8, 0, 0);
const later = (minutes: number, seconds = 0) => new Date(NOW + minutes * 60_000 + seconds * 1000).toISOString();

describe("time to reset", () => {
  it.each([
    ["2 days 5 hours 30 minutes", later(2 * 1440 + 5 * 60 + 30), "2d5h"],
    ["exactly one day", later(1440), "1d0h"],
    ["3 hours 4 minutes", later(3 * 60 + 4, 20), "3h4m"],
    ["exactly one hour", later(60), "1h0m"],
    ["59 minutes and some seconds", later(59, 59), "59m"],
    ["under a minute", later(0, 30), "0m"],
  ])("%s → %s", (_what, resetsAt, text) => {
    expect(timeToReset(resetsAt, NOW)).toBe(text);
  });

  it.each([
    ["past", later(-5)],
    ["now", later(0)],
    ["missing", null],
    ["empty", ""],
    ["unreadable", "next week"],
  ])("a %s time shows nothing", (_what, resetsAt) => {
    expect(timeToReset(resetsAt, NOW)).toBeNull();
  });
});

describe("HH:MM:SS", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [15 * 60, "00:15:00"],
    [3600 + 62, "01:01:02"],
    [99 * 3600 + 59 * 60 + 59, "99:59:59"],
    [100 * 3600, "100:00:00"],
    [250 * 3600 + 5, "250:00:05"],
    [-3, "00:00:00"],
  ])("%d s → %s", (seconds, text) => {
    expect(formatHms(seconds)).toBe(text);
  });
});
