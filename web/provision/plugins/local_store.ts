// Values of the plugin stores in the webview's local storage. A missing or unreadable value
// reads as absent. A write the storage refuses is kept here instead and read back in its
// place, so the stores keep what was written last until the program quits.

/** The JSON texts of writes the storage refused, by key; a later write that lands drops its entry. */
const unsaved = new Map<string, string>();

export function readStoredJson(key: string): unknown {
  try {
    const text = unsaved.get(key) ?? localStorage.getItem(key);
    return text === null ? undefined : (JSON.parse(text) as unknown);
  } catch {
    return undefined;
  }
}

export function writeStoredJson(key: string, value: unknown): void {
  const text = JSON.stringify(value);
  try {
    localStorage.setItem(key, text);
    unsaved.delete(key);
  } catch {
    // Unwritable storage: held in memory, it stands until the program quits.
    unsaved.set(key, text);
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
