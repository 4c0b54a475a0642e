// The stand-in backend's control API (/__control/), reached straight from the
// test process: scripted replies, the request log, tokens and the quota switch.
import { requireHosts } from "./hosts";

export interface LoggedRequest {
  id: number;
  method: string;
  path: string;
  /** Lower-case header names. */
  headers: Record<string, string>;
  body: unknown;
  status: number;
  scriptId?: number | null;
  disconnected?: boolean;
}

export type ScriptStep = Record<string, unknown>;

export interface Script {
  path: string;
  method?: string;
  match?: Record<string, unknown>;
  times?: number;
  forever?: boolean;
  steps: ScriptStep[];
}

async function control<T>(method: string, path: string, body?: unknown): Promise<T> {
  const hosts = requireHosts();
  const init: RequestInit = {
    method,
    headers: { "X-Kelvro-Control-Token": hosts.controlToken, "Content-Type": "application/json" },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(`${hosts.backendOrigin}/__control${path}`, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status} ${text}`);
  const parsed = text ? (JSON.parse(text) as { data?: T }) : {};
  return parsed.data as T;
}

/** Drops scripts, the request log, the quota switch and model overrides. */
export function resetBackend(): Promise<unknown> {
  return control("POST", "/reset", {});
}

export function addScripts(scripts: Script | Script[]): Promise<{ ids: number[] }> {
  return control("POST", "/scripts", scripts);
}

export async function requests(path?: string): Promise<LoggedRequest[]> {
  const query = path ? `?path=${encodeURIComponent(path)}` : "";
  const data = await control<{ requests: LoggedRequest[] }>("GET", `/requests${query}`);
  return data.requests;
}

export function setModels(models: unknown): Promise<unknown> {
  return control("PUT", "/models", { models });
}

export function setQuotaExhausted(exhausted: boolean, body?: unknown): Promise<unknown> {
  return control("POST", "/quota", body === undefined ? { exhausted } : { exhausted, body });
}

export function expireAccess(target: { accessToken: string } | { phone: string } | { all: true }): Promise<unknown> {
  return control("POST", "/auth/expire-access", target);
}

export function revokeRefresh(target: { refreshToken: string } | { phone: string } | { all: true }): Promise<unknown> {
  return control("POST", "/auth/revoke-refresh", target);
}

/** Signs a phone in straight at the backend; answers its tokens. */
export async function signIn(phone: string): Promise<{ accessToken: string; refreshToken: string }> {
  const { backendOrigin } = requireHosts();
  const post = async (path: string, body: unknown) => {
    const res = await fetch(backendOrigin + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const parsed = (await res.json()) as { data: unknown; message: string };
    if (!res.ok) throw new Error(`${path}: ${res.status} ${parsed.message}`);
    return parsed.data;
  };
  await post("/api/auth/send-sms", { phone });
  const data = (await post("/api/auth/verify", {
    phone,
    code: "123456",
    deviceId: "00000000-0000-4000-8000-000000000000",
  })) as { accessToken: string; refreshToken: string };
  return { accessToken: data.accessToken, refreshToken: data.refreshToken };
}
