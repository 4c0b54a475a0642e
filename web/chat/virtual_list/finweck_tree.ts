// Prefix sums over item heights that stay logarithmic while single heights change
// (a Fenwick tree): entry i of `tree` covers the (i & -i) values ending at value i,
// counting values from 1.

export class FinweckTree {
  values: number[];
  tree: number[];
  length: number;

  constructor(length: number, initial = 0) {
    this.length = length;
    this.values = new Array<number>(length).fill(initial);
    this.tree = [];
    this.#rebuild();
  }

  #rebuild(): void {
    const n = this.length;
    const tree = new Array<number>(n + 1).fill(0);
    for (let i = 1; i <= n; i++) {
      tree[i]! += this.values[i - 1]!;
      const parent = i + (i & -i);
      if (parent <= n) tree[parent]! += tree[i]!;
    }
    this.tree = tree;
  }

  /** Adds `delta` to value `i`; an index outside the values is ignored. */
  add(i: number, delta: number): void {
    if (!(i >= 0 && i < this.length)) return;
    this.values[i]! += delta;
    for (let j = i + 1; j <= this.length; j += j & -j) this.tree[j]! += delta;
  }

  /** Sets value `i`; an index outside the values is ignored. */
  update(i: number, value: number): void {
    if (!(i >= 0 && i < this.length)) return;
    const old = this.values[i]!;
    if (old === value) return;
    this.add(i, value - old);
    // Keep the value exact, whatever the float error of the difference.
    this.values[i] = value;
  }

  getValue(i: number): number {
    return i >= 0 && i < this.length ? this.values[i]! : 0;
  }

  /** The total of the first `i` values. */
  sum(i: number): number {
    if (i > this.length) throw new Error("[FinweckTree.sum]: `i` is larger than length.");
    let total = 0;
    for (let j = Math.floor(i); j > 0; j -= j & -j) total += this.tree[j]!;
    return total;
  }

  /** The index of the value that contains offset `target`: the largest count k with sum(k) ≤ target, at most length − 1. */
  getBound(target: number): number {
    const n = this.length;
    if (target <= 0 || n === 0) return 0;
    let pos = 0;
    let rest = target;
    let step = 1;
    while (step * 2 <= n) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= n && this.tree[next]! <= rest) {
        pos = next;
        rest -= this.tree[next]!;
      }
    }
    return Math.min(pos, n - 1);
  }

  /** Keeps the first values, or all of them and `fill` for the new ones. */
  resize(newLength: number, fill = 0): void {
    if (newLength < 0) throw new Error("[FinweckTree.resize]: newLength < 0");
    if (newLength < this.length) this.values.length = newLength;
    else for (let i = this.length; i < newLength; i++) this.values.push(fill);
    this.length = newLength;
    this.#rebuild();
  }
}
