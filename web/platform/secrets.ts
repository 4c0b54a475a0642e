// Protected storage of sensitive values (the sensitive options of plugins): the desktop's
// Secret Service. Every value is named by its owner (the plugin's name) and its key. Where
// no Secret Service runs, `set` rejects and nothing is stored.
import { callService } from "./service";

const SERVICE = "secrets";

/** The stored value, or null when there is none. */
export function get(service: string, key: string): Promise<string | null> {
  return callService<string | null>(SERVICE, "get", { service, key });
}

export function set(service: string, key: string, value: string): Promise<void> {
  return callService<void>(SERVICE, "set", { service, key, value });
}

/** Removes the value; removing one that is not there is fine. */
export function remove(service: string, key: string): Promise<void> {
  return callService<void>(SERVICE, "delete", { service, key });
}
