import { invoke } from "./ipc";

/**
 * Calls a command of one of the host's services ("plugin:<service>|<command>").
 * Only the service modules of this folder use it: the rest of the front end
 * calls their typed functions and never spells a service command itself.
 */
export function callService<T>(service: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${service}|${command}`, args);
}
