// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSystemTheme } from "../test/fake_system_theme";

type ThemeStore = typeof import("./theme_store");

let system: FakeSystemTheme;

/** A fresh module for each test: the store keeps its listener for the page's life. */
async function loadStore(): Promise<ThemeStore> {
  vi.resetModules();
  return import("./theme_store");
}

const pageIsDark = () => document.documentElement.classList.contains("dark");

beforeEach(() => {
  localStorage.clear();
  document.documentElement.classList.remove("dark");
  system = new FakeSystemTheme().install();
});

afterEach(() => {
  cleanup();
  FakeSystemTheme.uninstall();
});

describe("initTheme", () => {
  it.each([
    // stored, system dark, expected choice, expected page
    [null, false, "system", "light"],
    [null, true, "system", "dark"],
    ["system", true, "system", "dark"],
    ["light", true, "light", "light"],
    ["dark", false, "dark", "dark"],
    ["Dark", true, "system", "dark"],
    ["", false, "system", "light"],
    ["purple", true, "system", "dark"],
  ] as const)("stored %j with system dark=%s gives choice %s and a %s page", async (stored, dark, choice, page) => {
    if (stored !== null) localStorage.setItem("kelvro.theme", stored);
    system.dark = dark;
    const theme = await loadStore();
    theme.initTheme();
    expect(theme.getThemeChoice()).toBe(choice);
    expect(theme.getResolvedTheme()).toBe(page);
    expect(pageIsDark()).toBe(page === "dark");
  });

  it("removes a dark class left on the page when the resolved theme is light", async () => {
    document.documentElement.classList.add("dark");
    localStorage.setItem("kelvro.theme", "light");
    const theme = await loadStore();
    theme.initTheme();
    expect(pageIsDark()).toBe(false);
  });

  it("listens to the system's dark preference once, however often it is called", async () => {
    const theme = await loadStore();
    theme.initTheme();
    theme.initTheme();
    expect(system.handlers).toHaveLength(1);
    expect(system.queries).toContain("(prefers-color-scheme: dark)");
  });

  it("fails when local storage cannot be read", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    const theme = await loadStore();
    expect(() => theme.initTheme()).toThrow("storage disabled");
  });
});

describe("following the system", () => {
  it("turns the page dark and light again at once while the choice is system", async () => {
    const theme = await loadStore();
    theme.initTheme();
    const listener = vi.fn();
    theme.subscribeTheme(listener);
    expect(pageIsDark()).toBe(false);

    system.switchTo(true);
    expect(pageIsDark()).toBe(true);
    expect(theme.getResolvedTheme()).toBe("dark");
    expect(theme.getThemeChoice()).toBe("system");
    system.switchTo(false);
    expect(pageIsDark()).toBe(false);
    expect(listener).toHaveBeenCalledTimes(2);
  });

  it("ignores system switches after an explicit choice, and follows again after choosing system", async () => {
    const theme = await loadStore();
    theme.initTheme();
    theme.setTheme("light");
    expect(localStorage.getItem("kelvro.theme")).toBe("light");

    system.switchTo(true);
    expect(pageIsDark()).toBe(false);
    expect(theme.getResolvedTheme()).toBe("light");

    theme.setTheme("dark");
    system.switchTo(false);
    expect(pageIsDark()).toBe(true);

    theme.setTheme("system");
    expect(localStorage.getItem("kelvro.theme")).toBe("system");
    expect(pageIsDark()).toBe(false);
    system.switchTo(true);
    expect(pageIsDark()).toBe(true);
  });
});

describe("setTheme", () => {
  it("stores and applies the choice, which the next page load reads back", async () => {
    let theme = await loadStore();
    theme.initTheme();
    theme.setTheme("dark");
    expect(pageIsDark()).toBe(true);
    expect(theme.getThemeChoice()).toBe("dark");

    document.documentElement.classList.remove("dark");
    theme = await loadStore();
    expect(theme.getThemeChoice()).toBe("system");
    theme.initTheme();
    expect(theme.getThemeChoice()).toBe("dark");
    expect(pageIsDark()).toBe(true);
  });

  it("fails when local storage cannot be written, leaving the choice and the page as they were", async () => {
    const theme = await loadStore();
    theme.initTheme();
    const listener = vi.fn();
    theme.subscribeTheme(listener);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    expect(() => theme.setTheme("dark")).toThrow("quota exceeded");
    expect(theme.getThemeChoice()).toBe("system");
    expect(pageIsDark()).toBe(false);
    expect(listener).not.toHaveBeenCalled();
  });

  it("notifies subscribers until they unsubscribe", async () => {
    const theme = await loadStore();
    theme.initTheme();
    const listener = vi.fn();
    const off = theme.subscribeTheme(listener);
    theme.setTheme("dark");
    expect(listener).toHaveBeenCalledTimes(1);
    off();
    theme.setTheme("light");
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("hooks", () => {
  it("re-render on a choice change and on a system switch", async () => {
    const theme = await loadStore();
    theme.initTheme();
    const { result } = renderHook(() => ({ choice: theme.useThemeChoice(), resolved: theme.useResolvedTheme() }));
    expect(result.current).toEqual({ choice: "system", resolved: "light" });

    act(() => system.switchTo(true));
    expect(result.current).toEqual({ choice: "system", resolved: "dark" });

    act(() => theme.setTheme("light"));
    expect(result.current).toEqual({ choice: "light", resolved: "light" });
  });
});
