// The stand-in backend's control API for the integration tests: the calls of
// BackendControl on the backend that the global setup started.
import { BackendControl, type LoggedRequest, type Script } from "./control_client";
import { requireHosts } from "./hosts";

export type { LoggedRequest, Script, ScriptStep } from "./control_client";

function control(): BackendControl {
  const hosts = requireHosts();
  return new BackendControl(hosts.backendOrigin, hosts.controlToken);
}

/** Drops scripts, the request log, the quota switch and model overrides. */
export function resetBackend(): Promise<unknown> {
  return control().reset();
}

export function addScripts(scripts: Script | Script[]): Promise<{ ids: number[] }> {
  return control().addScripts(scripts);
}

export function requests(path?: string): Promise<LoggedRequest[]> {
  return control().requests(path === undefined ? {} : { path });
}

/** The logged requests of one account, optionally of one path. */
export function requestsOf(phone: string, path?: string): Promise<LoggedRequest[]> {
  return control().requests(path === undefined ? { phone } : { phone, path });
}

export function addUsage(phone: string, records: Record<string, unknown>[]): Promise<{ added: number; lifetimeConsumed: number }> {
  return control().addUsage(phone, records);
}

export function setModels(models: unknown): Promise<unknown> {
  return control().setModels(models);
}

export function setQuotaExhausted(exhausted: boolean, body?: unknown): Promise<unknown> {
  return control().setQuotaExhausted(exhausted, body);
}

export function expireAccess(target: { accessToken: string } | { phone: string } | { all: true }): Promise<unknown> {
  return control().expireAccess(target);
}

export function revokeRefresh(target: { refreshToken: string } | { phone: string } | { all: true }): Promise<unknown> {
  return control().revokeRefresh(target);
}

/** Signs a phone in straight at the backend; answers its tokens. */
export async function signIn(phone: string): Promise<{ accessToken: string; refreshToken: string }> {
  const { accessToken, refreshToken } = await control().signIn(phone);
  return { accessToken, refreshToken };
}
