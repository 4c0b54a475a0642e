import { useSyncExternalStore } from "react";
import { getApiClient } from "../api/client";
import type { AuthApi } from "./auth_service";
import { createListeners } from "../listeners";

export type AdminFlag = "unknown" | "yes" | "no";

let flag: AdminFlag = "unknown";
let inFlight: Promise<AdminFlag> | null = null;
let generation = 0;
const listeners = createListeners();

function set(next: AdminFlag, always = false): void {
  if (next === flag && !always) return;
  flag = next;
  listeners.notify();
}

export function getAdminStatus(): AdminFlag {
  return flag;
}

export const subscribeAdminStatus = listeners.subscribe;

/** Asks the backend whether the user is an administrator; single-flight; never fails. */
export function probeAdmin(api: AuthApi = getApiClient()): Promise<AdminFlag> {
  if (inFlight) return inFlight;
  const mine = generation;
  const run = (async (): Promise<AdminFlag> => {
    let next: AdminFlag;
    try {
      const data = await api.request<unknown>("/api/me", { method: "GET" });
      next = typeof data === "object" && data !== null && (data as Record<string, unknown>).isAdmin === true ? "yes" : "no";
    } catch {
      next = "no";
    }
    if (mine === generation) {
      inFlight = null;
      set(next);
    }
    return next;
  })();
  inFlight = run;
  return run;
}

export function resetAdminStatus(): void {
  generation++;
  inFlight = null;
  set("unknown", true);
}

export function useIsAdmin(): boolean {
  return useSyncExternalStore(subscribeAdminStatus, getAdminStatus) === "yes";
}
