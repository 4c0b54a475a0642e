// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { installedOnly, keepInstalledFonts } from "./fonts";

const SANS = '-apple-system, BlinkMacSystemFont, "PingFang SC", "Noto Sans CJK SC", \'Segoe UI\', system-ui, sans-serif';

describe("the font lists cut to the installed families", () => {
  afterEach(() => {
    delete (window as { kelvroInstalledFonts?: unknown }).kelvroInstalledFonts;
    document.documentElement.removeAttribute("style");
  });

  it("keeps the installed families in their order, whatever their case and quotes, and the generic names", () => {
    expect(installedOnly(SANS, new Set(["noto sans cjk sc", "segoe ui"]))).toBe('"Noto Sans CJK SC", \'Segoe UI\', system-ui, sans-serif');
    expect(installedOnly(SANS, new Set())).toBe("system-ui, sans-serif");
  });

  it("changes the root's lists only where the host names the installed families", () => {
    const root = document.documentElement;
    root.style.setProperty("--font-sans", SANS);
    keepInstalledFonts(root);
    expect(root.style.getPropertyValue("--font-sans")).toBe(SANS);

    (window as { kelvroInstalledFonts?: unknown }).kelvroInstalledFonts = ["Noto Sans CJK SC", 7];
    keepInstalledFonts(root);
    expect(root.style.getPropertyValue("--font-sans")).toBe('"Noto Sans CJK SC", system-ui, sans-serif');
    expect(root.style.getPropertyValue("--font-mono")).toBe("");
  });
});
