// The owner of the sidecar's life in the page: starts it when the agent first
// needs its tools (within a time limit), subscribes the network grant handler,
// wraps each listed tool in an adapter, keeps the last outcome for the settings
// card, gives up after three failed starts in a row, and restarts the sidecar
// when a tool finds it dead or the user asks for it.
import { path } from "../platform";
import { getRuntimeLocations, type RuntimeLocations } from "../provision/runtime_locations";
import { errorMessage } from "../shell/api/errors";
import { listSidecarTools, startSidecar, stopSidecar, subscribeHostRequests } from "./client";
import { NetGrantHandler } from "./net_grant_handler";
import { currentUserId } from "./path_arg_rewriter";
import { SIDECAR_TOOL_PREFIX, SidecarToolAdapter, type SidecarRestarter } from "./tool_adapter";

export const SIDECAR_START_TIMEOUT_MS = 15_000;
export const SIDECAR_MAX_START_FAILURES = 3;

export type SidecarStatus = "stopped" | "starting" | "running" | "failed";

export interface SidecarManagerSnapshot {
  status: SidecarStatus;
  failureReason: string | null;
  toolCount: number;
  restartCount: number;
  lastStartedAt: number | null;
}

/** Anything that answers host requests as the grant handler does. */
export interface HostRequestService {
  /** Passed on as a free-standing function. */
  readonly handle: (kind: string, payload: unknown) => Promise<unknown>;
}

export interface LaunchSidecarArgs {
  pythonExe: string | null;
  hostMain: string | null;
  packagesBase: string | null;
  packagesExtra: string | null;
  conversationsRoot: string | null;
  manager: SidecarRestarter | null;
  netGrantService?: HostRequestService;
}

export interface LaunchedSidecar {
  adapters: SidecarToolAdapter[];
  toolsMeta: { name: string; description: string }[];
}

/** Starts the sidecar, subscribes its host requests and wraps every listed tool. */
export async function launchSidecar(args: LaunchSidecarArgs): Promise<LaunchedSidecar> {
  const { pythonExe, hostMain, packagesBase, packagesExtra, conversationsRoot } = args;
  await startSidecar({ pythonExe, hostMain, packagesBase, packagesExtra, conversationsRoot });
  const grants = args.netGrantService ?? new NetGrantHandler();
  await subscribeHostRequests(grants.handle);
  const tools = await listSidecarTools();
  return {
    adapters: tools.map((meta) => new SidecarToolAdapter({ meta, manager: args.manager })),
    toolsMeta: tools.map((t) => ({ name: `${SIDECAR_TOOL_PREFIX}${t.name}`, description: t.description.slice(0, 80) })),
  };
}

export interface SidecarManagerOptions {
  /** The runtime locations (default: the page's cached lookup). */
  getLocations?: () => Promise<RuntimeLocations>;
  /** The time limit of one start. */
  startTimeoutMs?: number;
  /** Epoch milliseconds. */
  now?: () => number;
}

class StartTimeout extends Error {}

export class SidecarManager implements SidecarRestarter {
  status: SidecarStatus = "stopped";
  failureReason: string | null = null;
  restartCount = 0;
  lastStartedAt: number | null = null;
  adaptersCache: SidecarToolAdapter[] = [];
  startInFlight: Promise<SidecarToolAdapter[]> | null = null;
  readonly listeners = new Set<(snapshot: SidecarManagerSnapshot) => void>();
  readonly #getLocations: () => Promise<RuntimeLocations>;
  readonly #startTimeoutMs: number;
  readonly #now: () => number;
  /** The stop that `markUnhealthy` sent; the next start waits for it, so the host cannot see the start first. */
  #pendingStop: Promise<void> | null = null;

  constructor(options: SidecarManagerOptions = {}) {
    this.#getLocations = options.getLocations ?? getRuntimeLocations;
    this.#startTimeoutMs = options.startTimeoutMs ?? SIDECAR_START_TIMEOUT_MS;
    this.#now = options.now ?? Date.now;
  }

  isRunning(): boolean {
    return this.status === "running";
  }

  snapshot(): SidecarManagerSnapshot {
    return {
      status: this.status,
      failureReason: this.failureReason,
      toolCount: this.adaptersCache.length,
      restartCount: this.restartCount,
      lastStartedAt: this.lastStartedAt,
    };
  }

  subscribe(listener: (snapshot: SidecarManagerSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  notify(): void {
    const snapshot = this.snapshot();
    for (const listener of [...this.listeners]) {
      try {
        listener(snapshot);
      } catch (err) {
        console.warn("[SidecarManager] listener 抛错:", err);
      }
    }
  }

  /** The running sidecar's adapters, starting it when needed; empty once the manager gave up. Never rejects. */
  getAdapters(): Promise<SidecarToolAdapter[]> {
    if (this.status === "running") return Promise.resolve(this.adaptersCache);
    if (this.status === "failed") return Promise.resolve([]);
    return this.startInFlight ?? this.start();
  }

  /** Starts the sidecar unless a start runs; the adapters, or empty when the start failed. Never rejects. */
  start(): Promise<SidecarToolAdapter[]> {
    if (this.startInFlight) return this.startInFlight;
    this.status = "starting";
    this.failureReason = null;
    this.notify();
    const run = this.#runStart().finally(() => {
      if (this.startInFlight === run) this.startInFlight = null;
    });
    this.startInFlight = run;
    return run;
  }

  async #runStart(): Promise<SidecarToolAdapter[]> {
    try {
      if (this.#pendingStop) await this.#pendingStop;
      const loc = await this.#getLocations();
      if (!loc.pythonExe || !loc.pythonHostMain) {
        throw new Error(`runtime 资源缺失:pythonExe=${loc.pythonExe} hostMain=${loc.pythonHostMain}`);
      }
      const conversationsRoot = await path.join(await path.documentDir(), "kelvro", "users", currentUserId(), "conversations");
      const launched = await this.#withinLimit(
        launchSidecar({
          pythonExe: loc.pythonExe,
          hostMain: loc.pythonHostMain,
          packagesBase: loc.pythonPackagesBase,
          packagesExtra: loc.pythonPackagesExtra,
          conversationsRoot,
          manager: this,
        }),
      );
      this.adaptersCache = launched.adapters;
      this.status = "running";
      this.failureReason = null;
      this.lastStartedAt = this.#now();
      this.restartCount = 0;
      console.info(`[SidecarManager] 启动 ✓ 注册 ${launched.adapters.length} 个 py__ 工具`);
      this.notify();
      return launched.adapters;
    } catch (err) {
      const message = errorMessage(err);
      this.restartCount += 1;
      this.adaptersCache = [];
      if (this.restartCount >= SIDECAR_MAX_START_FAILURES) {
        this.status = "failed";
        this.failureReason = `连续 ${SIDECAR_MAX_START_FAILURES} 次启动失败,最后一次:${message}`;
      } else {
        this.status = "stopped";
        this.failureReason = message;
      }
      console.warn(`[SidecarManager] 启动失败(第 ${this.restartCount} 次):${message}`);
      this.notify();
      return [];
    }
  }

  /** The launch, or the time-limit failure when it takes longer; a late launch runs on and is dropped. */
  #withinLimit<T>(launch: Promise<T>): Promise<T> {
    launch.catch(() => {});
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new StartTimeout(`sidecar 启动超时(>${SIDECAR_START_TIMEOUT_MS}ms)`)), this.#startTimeoutMs);
    });
    return Promise.race([launch, limit]).finally(() => clearTimeout(timer));
  }

  /** Marks the manager stopped and stops the sidecar (which never fails). */
  async stop(): Promise<void> {
    this.status = "stopped";
    this.failureReason = null;
    this.adaptersCache = [];
    this.notify();
    await stopSidecar();
  }

  /** Stop, reset the failure count, start; whether the manager runs afterwards. */
  async restart(): Promise<boolean> {
    await this.stop();
    this.restartCount = 0;
    this.failureReason = null;
    await this.start();
    return this.isRunning();
  }

  /** A tool found the sidecar dead: out of service, and the host told to stop (not awaited). */
  markUnhealthy(reason: string): void {
    if (this.status === "stopped" || this.status === "failed") return;
    console.warn(`[SidecarManager] 标记 unhealthy:${reason}`);
    this.status = "stopped";
    this.failureReason = reason;
    this.adaptersCache = [];
    const stopping = stopSidecar().finally(() => {
      if (this.#pendingStop === stopping) this.#pendingStop = null;
    });
    this.#pendingStop = stopping;
    this.notify();
  }

  /** One attempt at a running sidecar before a tool's retry, even after the manager gave up. */
  async ensureRunningForRetry(): Promise<boolean> {
    if (this.status === "running") return true;
    if (this.status === "failed") {
      this.restartCount = 0;
      this.failureReason = null;
      this.status = "stopped";
    }
    await this.getAdapters();
    return this.isRunning();
  }
}
