// The Python installed on the system (the one the agent's shell commands reach),
// as the host finds it. An answer, or a failed probe, is served for 30 seconds;
// callers that come while a probe runs share it, a forced call included.
import { sidecar } from "../platform";
import type { PythonProbeResult } from "../platform/sidecar";

export type { PythonProbeResult };

export const SYSTEM_PYTHON_CACHE_MS = 30_000;

const EMPTY_RESULT: PythonProbeResult = { found: false, version: null, executable: null };

let lastResult: PythonProbeResult = EMPTY_RESULT;
let lastProbeAt = 0;
let inFlight: Promise<PythonProbeResult> | null = null;
const listeners = new Set<(result: PythonProbeResult) => void>();

function notify(): void {
  for (const listener of [...listeners]) {
    try {
      listener(lastResult);
    } catch (err) {
      console.error("[system-python] listener 失败:", err);
    }
  }
}

async function probe(): Promise<PythonProbeResult> {
  try {
    const answer = await sidecar.systemPythonProbe();
    lastResult = answer ?? EMPTY_RESULT;
  } catch (err) {
    console.warn("[system-python] 探测失败:", err);
    lastResult = EMPTY_RESULT;
  }
  lastProbeAt = Date.now();
  notify();
  return lastResult;
}

/** The system's Python; `force` probes again unless a probe is running. Never rejects. */
export function probeSystemPython(force = false): Promise<PythonProbeResult> {
  if (!force && Date.now() - lastProbeAt < SYSTEM_PYTHON_CACHE_MS) return Promise.resolve(lastResult);
  if (inFlight) return inFlight;
  const running = probe().finally(() => {
    if (inFlight === running) inFlight = null;
  });
  inFlight = running;
  return running;
}

export function getSystemPythonSnapshot(): PythonProbeResult {
  return lastResult;
}

export function subscribeSystemPython(listener: (result: PythonProbeResult) => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Forgets the cached answer and the listeners, as a fresh page would (tests). */
export function resetSystemPythonProbeForTests(): void {
  lastResult = EMPTY_RESULT;
  lastProbeAt = 0;
  inFlight = null;
  listeners.clear();
}
