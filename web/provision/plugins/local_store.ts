// Values of the plugin stores in the webview's local storage. A missing or unreadable value
// reads as absent and a failed write is dropped: the stores keep working in memory.

export function readStoredJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

export function writeStoredJson(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Unwritable storage: the in-memory state stands until the next start.
  }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Calls every listener; one that throws is logged and the others still run. */
export function notifyListeners(listeners: ReadonlySet<() => void>, tag: string): void {
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (err) {
      console.error(`${tag} listener 抛错:`, err);
    }
  }
}
