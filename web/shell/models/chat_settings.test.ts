// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { CHAT_SETTINGS_KEY, loadChatSettings, reasoningFor, saveChatSettings } from "./chat_settings";

afterEach(() => localStorage.clear());

describe("chat settings", () => {
  it.each<[string, string | null, object]>([
    ["nothing stored", null, { model: "deepseek-v4-flash", reasoningEffort: "off" }],
    ["an empty model and effort medium", '{"model":"","reasoningEffort":"medium"}', { model: "deepseek-v4-flash", reasoningEffort: "off" }],
    ["text that is no JSON", "{model", { model: "deepseek-v4-flash", reasoningEffort: "off" }],
    ["JSON that is no object", "[1]", { model: "deepseek-v4-flash", reasoningEffort: "off" }],
    ["a model that is no text", '{"model":5,"reasoningEffort":"max"}', { model: "deepseek-v4-flash", reasoningEffort: "max" }],
    ["a stored choice", '{"model":"test-small","reasoningEffort":"high"}', { model: "test-small", reasoningEffort: "high" }],
    ["only an effort", '{"reasoningEffort":"max"}', { model: "deepseek-v4-flash", reasoningEffort: "max" }],
  ])("loads %s", (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(CHAT_SETTINGS_KEY, stored);
    expect(loadChatSettings()).toEqual(expected);
  });

  it("saves the whole record and loads it back", () => {
    saveChatSettings({ model: "deepseek-v4-pro", reasoningEffort: "max" });
    expect(JSON.parse(localStorage.getItem(CHAT_SETTINGS_KEY) ?? "null")).toEqual({
      model: "deepseek-v4-pro",
      reasoningEffort: "max",
    });
    expect(loadChatSettings()).toEqual({ model: "deepseek-v4-pro", reasoningEffort: "max" });
  });

  it("ignores a failing local storage", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => saveChatSettings({ model: "x", reasoningEffort: "high" })).not.toThrow();
    expect(loadChatSettings()).toEqual({ model: "deepseek-v4-flash", reasoningEffort: "off" });
  });

  it.each([
    ["off", { enabled: false, effort: "off", showTrace: true }],
    ["high", { enabled: true, effort: "high", showTrace: true }],
    ["max", { enabled: true, effort: "max", showTrace: true }],
  ])("sends the reasoning record of %s", (effort, expected) => {
    expect(reasoningFor(effort)).toEqual(expected);
  });
});
