// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  getShellState,
  parseSidebarWidth,
  reloadShellStateForTests,
  setSidebarWidth,
  setView,
  subscribeShellState,
  toggleSidebar,
  toggleView,
} from "./shell_store";

afterEach(() => {
  localStorage.clear();
  reloadShellStateForTests();
});

describe("sidebar width read at page load", () => {
  it.each([
    ["300px", 300],
    ["300abc", 300],
    ["  250", 250],
    ["abc", 280],
    ["", 280],
    [null, 280],
    ["1000", 480],
    ["100", 220],
    ["-40", 220],
    ["333.7", 333],
  ])("%j reads as %i", (stored, width) => {
    expect(parseSidebarWidth(stored)).toBe(width);
    if (stored !== null) localStorage.setItem("kelvro.shell.sidebarWidth", stored);
    reloadShellStateForTests();
    expect(getShellState().sidebarWidth).toBe(width);
  });
});

describe("ShellStore", () => {
  it("starts on chat with the stored sidebar; collapsed only for exactly \"1\"", () => {
    for (const [stored, collapsed] of [["1", true], ["0", false], ["true", false], [" 1", false]] as const) {
      localStorage.setItem("kelvro.shell.sidebarCollapsed", stored);
      setView("library");
      reloadShellStateForTests();
      expect(getShellState()).toMatchObject({ view: "chat", sidebarCollapsed: collapsed });
    }
  });

  it("clamps and stores the width, and toggles and stores the collapsed flag", () => {
    setSidebarWidth(5000);
    expect(getShellState().sidebarWidth).toBe(480);
    expect(localStorage.getItem("kelvro.shell.sidebarWidth")).toBe("480");
    setSidebarWidth(301.5);
    expect(localStorage.getItem("kelvro.shell.sidebarWidth")).toBe("301.5");
    reloadShellStateForTests();
    expect(getShellState().sidebarWidth).toBe(301);

    toggleSidebar();
    expect(getShellState().sidebarCollapsed).toBe(true);
    expect(localStorage.getItem("kelvro.shell.sidebarCollapsed")).toBe("1");
    toggleSidebar();
    expect(localStorage.getItem("kelvro.shell.sidebarCollapsed")).toBe("0");
  });

  it("replaces the snapshot on every change and tells every subscriber", () => {
    const before = getShellState();
    const seen: string[] = [];
    const off = subscribeShellState(() => seen.push(getShellState().view));
    toggleView("plugins");
    toggleView("plugins");
    toggleView("usage");
    off();
    setView("settings");
    expect(seen).toEqual(["plugins", "chat", "usage"]);
    expect(before.view).toBe("chat");
    expect(getShellState()).not.toBe(before);
  });

  it("keeps working in memory when local storage fails", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    reloadShellStateForTests();
    expect(getShellState()).toMatchObject({ sidebarWidth: 280, sidebarCollapsed: false });
    setSidebarWidth(400);
    toggleSidebar();
    expect(getShellState()).toMatchObject({ sidebarWidth: 400, sidebarCollapsed: true });
  });
});
