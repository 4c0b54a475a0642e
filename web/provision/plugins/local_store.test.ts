// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakePlatform, resetFakePlatform } from "./fake_platform";

vi.mock("../../platform", () => fakePlatform);

const { isPluginDisabled, isPluginTrusted, markPluginTrusted, setPluginDisabled, TRUSTED_PLUGINS_KEY, unmarkPluginTrusted } = await import("./name_lists");
const { readPluginUserConfig, userConfigStorageKey, writePluginUserConfig } = await import("./user_config");

afterEach(() => {
  vi.restoreAllMocks();
  resetFakePlatform();
});

describe("plugin stores with a local storage that refuses writes", () => {
  it("keep trust, disable and option changes for the rest of the run, and store them once writes land again", async () => {
    localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["old"]));
    const refuse = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    markPluginTrusted("p");
    unmarkPluginTrusted("old");
    setPluginDisabled("p", true);
    await writePluginUserConfig("p", { region: "cn" }, []);
    expect(refuse).toHaveBeenCalled();
    // Nothing reached the storage, yet every change reads back as made.
    expect(localStorage.getItem(TRUSTED_PLUGINS_KEY)).toBe(JSON.stringify(["old"]));
    expect(localStorage.getItem(userConfigStorageKey("p"))).toBeNull();
    expect([isPluginTrusted("p"), isPluginTrusted("old"), isPluginDisabled("p")]).toEqual([true, false, true]);
    expect(readPluginUserConfig("p")).toEqual({ region: "cn" });
    // Later changes build on the kept ones.
    setPluginDisabled("q", true);
    expect([isPluginDisabled("p"), isPluginDisabled("q")]).toEqual([true, true]);

    refuse.mockRestore();
    markPluginTrusted("r");
    expect(JSON.parse(localStorage.getItem(TRUSTED_PLUGINS_KEY)!)).toEqual(["p", "r"]);
    // A value written to the storage by hand now is what reads back: nothing is held any more.
    localStorage.setItem(TRUSTED_PLUGINS_KEY, JSON.stringify(["hand"]));
    expect(isPluginTrusted("hand")).toBe(true);
  });
});
