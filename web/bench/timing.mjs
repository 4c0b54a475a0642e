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
