// The time source and timers of the billing views, replaceable in tests.

export type TimerId = number;

export interface Clock {
  now(): number;
  setInterval(run: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
  setTimeout(run: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (id) => window.clearInterval(id),
  setTimeout: (run, ms) => window.setTimeout(run, ms),
  clearTimeout: (id) => window.clearTimeout(id),
};
