// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { getOnboardingFlags, resetOnboarding, subscribeOnboarding, TOUR_SEEN_KEY, WELCOME_SEEN_KEY } from "./onboarding_flags";

beforeEach(() => localStorage.clear());

describe("onboarding flags", () => {
  it.each([
    // welcome value, tour value, flags
    [null, null, { welcomeSeen: false, tourSeen: false }],
    ["1", null, { welcomeSeen: true, tourSeen: false }],
    ["1", "1", { welcomeSeen: true, tourSeen: true }],
    ["true", "0", { welcomeSeen: false, tourSeen: false }],
    [" 1", "1 ", { welcomeSeen: false, tourSeen: false }],
  ])("reads %j / %j as %j", (welcome, tour, flags) => {
    if (welcome !== null) localStorage.setItem(WELCOME_SEEN_KEY, welcome);
    if (tour !== null) localStorage.setItem(TOUR_SEEN_KEY, tour);
    expect(getOnboardingFlags()).toMatchObject(flags);
  });

  it("answers the same object until a flag changes", () => {
    const first = getOnboardingFlags();
    expect(getOnboardingFlags()).toBe(first);
    localStorage.setItem(WELCOME_SEEN_KEY, "1");
    const second = getOnboardingFlags();
    expect(second).not.toBe(first);
    expect(getOnboardingFlags()).toBe(second);
  });

  it("reset removes both keys, leaves other keys, and tells each subscriber until it leaves", () => {
    localStorage.setItem(WELCOME_SEEN_KEY, "1");
    localStorage.setItem(TOUR_SEEN_KEY, "1");
    localStorage.setItem("kelvro.theme", "dark");
    const listener = vi.fn(() => expect(getOnboardingFlags()).toMatchObject({ welcomeSeen: false, tourSeen: false }));
    const off = subscribeOnboarding(listener);
    resetOnboarding();
    expect(localStorage.getItem(WELCOME_SEEN_KEY)).toBeNull();
    expect(localStorage.getItem(TOUR_SEEN_KEY)).toBeNull();
    expect(localStorage.getItem("kelvro.theme")).toBe("dark");
    expect(listener).toHaveBeenCalledTimes(1);
    off();
    resetOnboarding();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("treats a failing local storage as not seen and still tells subscribers on reset", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const listener = vi.fn();
    const off = subscribeOnboarding(listener);
    expect(getOnboardingFlags()).toMatchObject({ welcomeSeen: false, tourSeen: false });
    expect(() => resetOnboarding()).not.toThrow();
    expect(listener).toHaveBeenCalledTimes(1);
    off();
  });
});
