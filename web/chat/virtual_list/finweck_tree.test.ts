import { describe, expect, it } from "vitest";
import { FinweckTree } from "./finweck_tree";

/** A small seeded generator (mulberry32), so a failure can be replayed. */
function random(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The plain answer: prefix sums of an array, and the bound by a linear walk. */
function plainSum(values: number[], i: number) {
  let s = 0;
  for (let k = 0; k < Math.min(i, values.length); k++) s += values[k]!;
  return s;
}

function plainBound(values: number[], target: number) {
  if (target <= 0 || values.length === 0) return 0;
  let k = 0;
  for (let c = 0; c <= values.length; c++) if (plainSum(values, c) <= target) k = c;
  return Math.min(k, values.length - 1);
}

describe("FinweckTree", () => {
  it("agrees with a plain prefix-sum array over a long random sequence of changes", () => {
    const next = random(20261215);
    const int = (n: number) => Math.floor(next() * n);
    const tree = new FinweckTree(20, 140);
    const plain: number[] = new Array<number>(20).fill(140);
    for (let step = 0; step < 3000; step++) {
      const op = int(10);
      if (op < 4) {
        const i = int(plain.length + 4) - 2; // sometimes outside
        const delta = int(200);
        tree.add(i, delta);
        if (i >= 0 && i < plain.length) plain[i]! += delta;
      } else if (op < 8) {
        const i = int(plain.length + 4) - 2;
        // zero heights too, so bounds cross empty items
        const value = int(3) === 0 ? 0 : int(400);
        tree.update(i, value);
        if (i >= 0 && i < plain.length) plain[i] = value;
      } else {
        const length = int(60);
        const fill = int(300);
        tree.resize(length, fill);
        if (length < plain.length) plain.length = length;
        else while (plain.length < length) plain.push(fill);
      }
      expect(tree.length).toBe(plain.length);
      const i = int(plain.length + 1);
      expect(tree.sum(i)).toBe(plainSum(plain, i));
      expect(tree.getValue(i)).toBe(plain[i] ?? 0);
      const total = plainSum(plain, plain.length);
      const target = int(total + 200) - 20;
      expect(tree.getBound(target)).toBe(plainBound(plain, target));
    }
    expect(tree.values).toEqual(plain);
  });

  it("answers the edge cases of sum, getBound and getValue", () => {
    const tree = new FinweckTree(4);
    [100, 50, 0, 30].forEach((v, i) => tree.update(i, v));
    expect(tree.sum(4)).toBe(180);
    expect(tree.sum(0)).toBe(0);
    expect(tree.sum(-3)).toBe(0);
    expect(() => tree.sum(5)).toThrow(new Error("[FinweckTree.sum]: `i` is larger than length."));
    expect(tree.getBound(10_000)).toBe(3);
    expect(tree.getBound(0)).toBe(0);
    expect(tree.getBound(-5)).toBe(0);
    expect(tree.getBound(99)).toBe(0);
    expect(tree.getBound(100)).toBe(1);
    expect(tree.getBound(150)).toBe(3); // the empty item 2 is passed over
    expect(new FinweckTree(0).getBound(50)).toBe(0);
    expect([tree.getValue(-1), tree.getValue(4)]).toEqual([0, 0]);
    tree.add(9, 5);
    tree.update(-1, 5);
    expect(tree.sum(4)).toBe(180);
  });

  it("grows with the fill and shrinks keeping the first values; refuses a negative length", () => {
    const tree = new FinweckTree(3, 60);
    tree.update(1, 90);
    tree.resize(5, 140);
    expect(tree.values).toEqual([60, 90, 60, 140, 140]);
    expect(tree.sum(5)).toBe(490);
    tree.resize(2);
    expect([tree.length, tree.sum(2)]).toEqual([2, 150]);
    tree.resize(3);
    expect(tree.values).toEqual([60, 90, 0]);
    expect(() => tree.resize(-1)).toThrow(new Error("[FinweckTree.resize]: newLength < 0"));
    expect(tree.length).toBe(3);
  });
});
