// Whether the file history records anything: a flag in local storage, read once
// per run. Only the stored text "false" switches it off.
import { createListeners } from "../shell/listeners";

export const FILE_HISTORY_ENABLED_KEY = "kelvro.file-history.enabled";

let cached: boolean | null = null;
const listeners = createListeners();

function storage(): Storage | undefined {
  return (globalThis as { localStorage?: Storage }).localStorage;
}

export function isFileHistoryEnabled(): boolean {
  if (cached === null) {
    try {
      cached = storage()?.getItem(FILE_HISTORY_ENABLED_KEY) !== "false";
    } catch {
      cached = true;
    }
  }
  return cached;
}

/** Stores the flag (a failing storage is ignored), then tells every listener, in registration order. */
export function setFileHistoryEnabled(enabled: boolean): void {
  try {
    storage()?.setItem(FILE_HISTORY_ENABLED_KEY, enabled ? "true" : "false");
  } catch {
    // The flag still holds for this run.
  }
  cached = enabled;
  listeners.notify();
}

/** Registers a listener of the flag; answers the function that removes it. */
export function onFileHistoryEnabledChange(listener: (enabled: boolean) => void): () => void {
  return listeners.subscribe(() => listener(isFileHistoryEnabled()));
}

/** Forgets the cached flag, so the next read goes to the storage again (tests). */
export function resetFileHistoryEnabledForTests(): void {
  cached = null;
}
