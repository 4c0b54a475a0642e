// The limit of a test's wait for what it expects to happen (see wait_limits.ts).
export const WAIT_MS = 60_000;
