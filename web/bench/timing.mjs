// @ts-check
// The timing of the benchmarks: one warm-up call, then the median of `runs` calls.

/** @param {number[]} values */
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * @param {() => unknown} fn
 * @param {number} runs
 */
export async function timedMedian(fn, runs) {
  const times = [];
  await fn(); // warm-up
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await fn();
    times.push(performance.now() - t0);
  }
  return median(times);
}

/**
 * One warm-up call of each, then `runs` rounds calling each in turn, so that a change in the
 * machine's load meets every side alike; the median of each, in the order given.
 * @param {Array<() => unknown>} fns
 * @param {number} runs
 */
export async function alternatingMedians(fns, runs) {
  /** @type {number[][]} */
  const times = fns.map(() => []);
  for (const fn of fns) await fn(); // warm-up
  for (let i = 0; i < runs; i++) {
    for (const [k, fn] of fns.entries()) {
      const t0 = performance.now();
      await fn();
      times[k].push(performance.now() - t0);
    }
  }
  return times.map(median);
}
