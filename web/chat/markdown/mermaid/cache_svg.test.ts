import { describe, expect, it } from "vitest";
import { DiagramCache } from "./cache";
import { normalizeSvg, pngCanvasSize, sizedForCanvas } from "./svg";
import { failureMessage } from "./render_setup";

describe("DiagramCache", () => {
  it("evicts the least recently used at the 33rd entry, and a hit becomes the most recent", () => {
    const cache = new DiagramCache();
    for (let i = 1; i <= 32; i++) cache.set(DiagramCache.key("light", `graph ${i}`), `svg ${i}`);
    expect(cache.get(DiagramCache.key("light", "  graph 1 \n"))).toBe("svg 1");
    cache.set(DiagramCache.key("light", "graph 33"), "svg 33");
    const keys = cache.keys();
    expect(keys).toHaveLength(32);
    expect(keys).not.toContain("light::graph 2");
    expect(keys[0]).toBe("light::graph 3");
    expect(keys.at(-2)).toBe("light::graph 1");
    expect(keys.at(-1)).toBe("light::graph 33");
  });

  it("keys on the theme", () => {
    const cache = new DiagramCache();
    cache.set(DiagramCache.key("light", "graph A"), "light svg");
    expect(cache.get(DiagramCache.key("dark", "graph A"))).toBeUndefined();
    expect(DiagramCache.key("dark", " graph A ")).toBe("dark::graph A");
  });
});

describe("normalizeSvg", () => {
  it.each([
    [
      '<svg id="m" width="100%" style="max-width: 200px;" viewBox="0 0 200.5 100" height="x"><g/></svg><svg width="1">',
      '<svg width="200.5" height="100" id="m" viewBox="0 0 200.5 100"><g/></svg><svg width="1">',
    ],
    ['<svg viewBox="-8 -8 200 100" width="100%"><g/></svg>', '<svg viewBox="-8 -8 200 100" width="100%"><g/></svg>'],
    ['<svg viewBox="0 0 0 100" width="100%"></svg>', '<svg viewBox="0 0 0 100" width="100%"></svg>'],
    ['<svg viewBox="0 0 NaN 100"></svg>', '<svg viewBox="0 0 NaN 100"></svg>'],
    ['<svg width="10"></svg>', '<svg width="10"></svg>'],
    ["not svg", "not svg"],
  ])("%s", (input, output) => {
    expect(normalizeSvg(input)).toBe(output);
  });
});

describe("pngCanvasSize", () => {
  it.each([
    ['<svg viewBox="-5 -5 200.2 100.1" width="10" height="10">', 601, 300],
    ['<svg viewBox="0 0 0 0" width="120" height="40px">', 360, 120],
    ['<svg width="120" height="100%">', 2400, 1800],
    ["<svg>", 2400, 1800],
    ['<svg viewBox="0 0 0.1 0.1">', 1, 1],
  ])("%s → %i × %i", (svg, width, height) => {
    expect(pngCanvasSize(svg)).toEqual({ width, height });
  });

  it("sets the canvas size on the svg tag", () => {
    expect(sizedForCanvas('<svg width="1" viewBox="0 0 1 1" height="1"><svg width="2">', { width: 3, height: 3 })).toBe(
      '<svg width="3" height="3" viewBox="0 0 1 1"><svg width="2">',
    );
  });
});

describe("failureMessage", () => {
  it.each([
    ["Parse error", "Parse error"],
    [new Error("bad arrow"), "bad arrow"],
    [{ hash: 1 }, '{"hash":1}'],
    [undefined, "(unknown render error)"],
  ])("%j", (err, message) => {
    expect(failureMessage(err)).toBe(message);
  });

  it("survives a failure that cannot be written as JSON", () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(failureMessage(loop)).toBe("(unknown render error)");
  });
});
