// The stand-in backend's control API for the integration tests: the calls of
// BackendControl on the backend that the global setup started. The backend is one for the
// whole run while files run several at a time, so a file says how it uses it, at its top
// level, before its tests (test/backend_lock.ts):
//   `await holdBackendAlone()`   resets, the quota switch, the model list, scripts for any
//                               account or the request log of all of them;
//   `await shareBackend()`      scripts and request logs of the file's own accounts only.
// Signing accounts in, adding their usage and ending their tokens needs neither. A file whose
// code under test reaches the backend by itself (a turn, a tool that asks a model) shares it
// at least: its requests land in the log and take scripts meant for any account.
import type { Socket } from "node:net";
import { afterAll } from "vitest";
import { takeBackendLock, type BackendLockMode } from "./backend_lock";
import { BackendControl, type LoggedRequest, type Script, type TokenSelector } from "./control_client";
import { integrationHosts, requireHosts } from "./hosts";

export type { LoggedRequest, Script, ScriptStep } from "./control_client";

let held: { socket: Socket; mode: BackendLockMode } | null = null;

async function hold(mode: BackendLockMode): Promise<void> {
  const hosts = integrationHosts();
  if (!hosts) return;
  if (held) throw new Error(`this file already holds the backend (${held.mode})`);
  held = { socket: await takeBackendLock(hosts.backendLock, mode), mode };
  afterAll(async () => {
    // What a file changed of the whole backend (a model list, the quota switch, scripts) ends
    // with it: the next file to hold the backend, alone or shared, starts from the backend as
    // the run started it.
    if (held?.mode === "exclusive") await control().reset();
    held?.socket.end();
    held = null;
  });
}

/** Waits until no other file uses the backend, and keeps it to this file until its end. */
export function holdBackendAlone(): Promise<void> {
  return hold("exclusive");
}

/** Waits until no file has the backend to itself, and keeps it from having it until this file's end. */
export function shareBackend(): Promise<void> {
  return hold("shared");
}

function control(): BackendControl {
  const hosts = requireHosts();
  return new BackendControl(hosts.backendOrigin, hosts.controlToken);
}

/** The control API for what belongs to the whole backend. */
function wholeBackend(what: string): BackendControl {
  if (held?.mode !== "exclusive") throw new Error(`${what} is the whole backend's: call \`await holdBackendAlone()\` at the file's top level`);
  return control();
}

/** The control API for what one account owns (`phone`), or the whole backend's without one. */
function ofAccount(what: string, phone: string | undefined): BackendControl {
  if (phone === undefined) return wholeBackend(`${what} without a phone`);
  if (!held) throw new Error(`${what} needs the backend held: call \`await shareBackend()\` at the file's top level`);
  return control();
}

/** Drops scripts, the request log, the quota switch and model overrides. */
export function resetBackend(): Promise<unknown> {
  return wholeBackend("a reset").reset();
}

export async function addScripts(scripts: Script | Script[]): Promise<{ ids: number[] }> {
  const list = Array.isArray(scripts) ? scripts : [scripts];
  const phones = new Set(list.map((s) => s.phone));
  const phone = phones.size === 1 ? [...phones][0] : undefined;
  return ofAccount("a script", phone).addScripts(scripts);
}

export function requests(path?: string): Promise<LoggedRequest[]> {
  return wholeBackend("the request log").requests(path === undefined ? {} : { path });
}

/** The logged requests of one account, optionally of one path. */
export function requestsOf(phone: string, path?: string): Promise<LoggedRequest[]> {
  return ofAccount("the request log", phone).requests(path === undefined ? { phone } : { phone, path });
}

export function addUsage(phone: string, records: Record<string, unknown>[]): Promise<{ added: number; lifetimeConsumed: number }> {
  return control().addUsage(phone, records);
}

export function setModels(models: unknown): Promise<unknown> {
  return wholeBackend("the model list").setModels(models);
}

export function setQuotaExhausted(exhausted: boolean, body?: unknown): Promise<unknown> {
  return wholeBackend("the quota switch").setQuotaExhausted(exhausted, body);
}

export function expireAccess(target: TokenSelector<"accessToken">): Promise<unknown> {
  return ("all" in target ? wholeBackend("expiring every token") : control()).expireAccess(target);
}

export function revokeRefresh(target: TokenSelector<"refreshToken">): Promise<unknown> {
  return ("all" in target ? wholeBackend("revoking every token") : control()).revokeRefresh(target);
}

/** Signs a phone in straight at the backend; answers its tokens. */
export async function signIn(phone: string): Promise<{ accessToken: string; refreshToken: string }> {
  const { accessToken, refreshToken } = await control().signIn(phone);
  return { accessToken, refreshToken };
}
