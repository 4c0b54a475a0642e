// The stand-in backend's control API (/__control/) as typed calls, reached straight from
// the test process: scripted replies, the request log, tokens, the quota switch, models,
// plugins and releases. Used by the integration tests and the browser tests.
import { randomInt } from "node:crypto";
import { SMS_CODE } from "./host_processes";

/** A mobile number of a new account (random, so tests do not share accounts). */
export function uniquePhone(): string {
  return `13${String(randomInt(0, 1_000_000_000)).padStart(9, "0")}`;
}

export interface LoggedRequest {
  id: number;
  method: string;
  path: string;
  query: Record<string, string>;
  /** Lower-case header names. */
  headers: Record<string, string>;
  body: unknown;
  bodyText?: string;
  /** The stream request's kind (`main`, `title`, …), null for other paths. */
  kind: string | null;
  /** The account the request came from, null when none. */
  phone: string | null;
  status: number;
  scriptId?: number | null;
  completed?: boolean;
  disconnected?: boolean;
}

export type ScriptStep = Record<string, unknown>;

export interface Script {
  path: string;
  method?: string;
  /** The stream request kind the script answers. */
  kind?: string;
  /** Only requests of this account take the script. */
  phone?: string;
  match?: Record<string, unknown>;
  times?: number;
  forever?: boolean;
  steps: ScriptStep[];
}

export interface RequestFilter {
  path?: string;
  method?: string;
  kind?: string;
  phone?: string;
  since?: number;
}

export type TokenSelector<K extends string> = Record<K, string> | { phone: string } | { all: true };

export interface PluginRecord {
  id: string;
  name: string;
  version: string;
  status: string;
  zipSha256: string;
  [key: string]: unknown;
}

export interface SignedIn {
  accessToken: string;
  refreshToken: string;
  user: { id: string; phone: string; [key: string]: unknown };
}

export class BackendControl {
  constructor(
    /** http://127.0.0.1:5212 */
    readonly origin: string,
    private readonly token: string,
  ) {}

  /** One control request; answers the envelope's `data` and throws on a status other than 2xx. */
  async call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const init: RequestInit = {
      method,
      headers: { "X-Kelvro-Control-Token": this.token, "Content-Type": "application/json" },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    const res = await fetch(`${this.origin}/__control${path}`, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status} ${text}`);
    const parsed = text ? (JSON.parse(text) as { data?: T }) : {};
    return parsed.data as T;
  }

  /** Drops scripts, the request log, the quota switch and the runtime and model overrides. */
  reset(): Promise<unknown> {
    return this.call("POST", "/reset", {});
  }

  /** Lets the scripts' `{ hold: name }` steps go on, those still to come too (a name of letters, digits and dashes). */
  releaseHold(name: string): Promise<unknown> {
    return this.call("POST", `/holds/${name}`);
  }

  /** Queues scripted replies (all checked before any is queued). */
  addScripts(scripts: Script | Script[]): Promise<{ ids: number[] }> {
    return this.call("POST", "/scripts", scripts);
  }

  async scripts(): Promise<(Script & { id: number; remaining: number; used: number })[]> {
    return (await this.call<{ scripts: (Script & { id: number; remaining: number; used: number })[] }>("GET", "/scripts"))
      .scripts;
  }

  /** The request log in arrival order, filtered. */
  async requests(filter: RequestFilter | string = {}): Promise<LoggedRequest[]> {
    const f = typeof filter === "string" ? { path: filter } : filter;
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(f)) if (value !== undefined) query.set(key, String(value));
    const qs = query.toString() ? `?${query.toString()}` : "";
    return (await this.call<{ requests: LoggedRequest[] }>("GET", `/requests${qs}`)).requests;
  }

  setModels(models: unknown): Promise<unknown> {
    return this.call("PUT", "/models", { models });
  }

  setQuotaExhausted(exhausted: boolean, body?: unknown): Promise<unknown> {
    return this.call("POST", "/quota", body === undefined ? { exhausted } : { exhausted, body });
  }

  expireAccess(target: TokenSelector<"accessToken">): Promise<{ expired: number }> {
    return this.call("POST", "/auth/expire-access", target);
  }

  revokeRefresh(target: TokenSelector<"refreshToken">): Promise<{ revoked: number }> {
    return this.call("POST", "/auth/revoke-refresh", target);
  }

  /** Adds usage history to an account: each record {daysAgo | at, source, model, token counts, tokenCost}. */
  addUsage(phone: string, records: Record<string, unknown>[]): Promise<{ added: number; lifetimeConsumed: number }> {
    return this.call("POST", "/usage", { phone, records });
  }

  /** Sets an account's tier, its end (null: none) and optionally its pack balance. */
  setTier(phone: string, tier: { tierCode: string; expiresAt?: string | null; tokenPackBalance?: number }): Promise<unknown> {
    return this.call("POST", "/users/tier", { phone, ...tier });
  }

  /** The pending SMS code of a phone. */
  sms(phone: string): Promise<{ phone: string; code: string; expiresAt: string }> {
    return this.call("GET", `/sms?phone=${encodeURIComponent(phone)}`);
  }

  /** Builds a plugin archive from files (or takes `zipBase64`) and adds it to the catalog. */
  publishPlugin(plugin: Record<string, unknown>): Promise<PluginRecord> {
    return this.call("POST", "/plugins", plugin);
  }

  /** Publishes an application release (the same version again replaces it). */
  publishUpdate(release: Record<string, unknown>): Promise<unknown> {
    return this.call("POST", "/updates", release);
  }

  clearUpdates(): Promise<unknown> {
    return this.call("DELETE", "/updates");
  }

  /** Signs a phone in straight at the backend (send-sms, then verify); answers its tokens. */
  async signIn(phone: string, deviceId = "00000000-0000-4000-8000-000000000000"): Promise<SignedIn> {
    const post = async (path: string, body: unknown) => {
      const res = await fetch(this.origin + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const parsed = (await res.json()) as { data: unknown; message: string };
      if (!res.ok) throw new Error(`${path}: ${res.status} ${parsed.message}`);
      return parsed.data;
    };
    await post("/api/auth/send-sms", { phone });
    return (await post("/api/auth/verify", { phone, code: SMS_CODE, deviceId })) as SignedIn;
  }
}
