// The uv status that the runtime settings show: whether the runtime's uv and uvx
// answer, which version uv reported, and why the last probe could not be made.
// One manager per page, a row of the agent's shared services made at load; the
// first turn refreshes it once.
import { registerOneTimeLoad, registerSharedService, sharedService } from "../engine/shared_services";
import { invoke } from "../platform";

/** The host's answer to `check_uv_version`. */
export interface UvVersionInfo {
  uvAvailable: boolean;
  uvVersion: string | null;
  uvxAvailable: boolean;
  uvxVersion: string | null;
}

export type UvStatus = "unknown" | "ready" | "missing";

export interface RuntimeStatusSnapshot {
  uvStatus: UvStatus;
  uvVersion: string | null;
  uvFailureReason: string | null;
}

export type RuntimeStatusListener = (snapshot: RuntimeStatusSnapshot) => void;

function probeOverHost(): Promise<UvVersionInfo> {
  return invoke<UvVersionInfo>("check_uv_version");
}

function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

export class RuntimeManager {
  /** "unknown" until the first probe answer; once "ready", it stays so for the page. */
  uvStatus: UvStatus = "unknown";
  /** The uv version of the last probe that found both tools. */
  uvVersion: string | null = null;
  /** The error of the last probe call that failed; cleared when a probe finds both tools. */
  uvFailureReason: string | null = null;
  readonly listeners = new Set<RuntimeStatusListener>();
  readonly #probe: () => Promise<UvVersionInfo>;

  constructor(probe: () => Promise<UvVersionInfo> = probeOverHost) {
    this.#probe = probe;
  }

  /** Adds a listener; the answer removes it again. */
  subscribe(listener: RuntimeStatusListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  snapshot(): RuntimeStatusSnapshot {
    return { uvStatus: this.uvStatus, uvVersion: this.uvVersion, uvFailureReason: this.uvFailureReason };
  }

  /** Asks the host whether uv and uvx answer, and tells the listeners. Never rejects. */
  async refreshStatus(): Promise<void> {
    let info: UvVersionInfo;
    try {
      info = await this.#probe();
    } catch (err) {
      this.uvFailureReason = failureText(err);
      this.#notify();
      return;
    }
    if (info.uvAvailable && info.uvxAvailable) {
      this.uvStatus = "ready";
      this.uvVersion = info.uvVersion;
      this.uvFailureReason = null;
    } else if (this.uvStatus !== "ready") {
      // A uv that once answered is not taken back for a probe that misses it later.
      this.uvStatus = "missing";
    }
    this.#notify();
  }

  #notify(): void {
    const snapshot = this.snapshot();
    for (const listener of [...this.listeners]) {
      try {
        listener(snapshot);
      } catch (err) {
        console.warn("[RuntimeManager] listener 抛错:", err);
      }
    }
  }
}

/**
 * Registers the manager's row (made now) and the one refresh of the first turn.
 * A fresh page does this once when this module loads; tests again after a reset.
 */
export function registerRuntimeManager(probe?: () => Promise<UvVersionInfo>): void {
  registerSharedService("runtimeManager", () => new RuntimeManager(probe));
  registerOneTimeLoad("runtimeStatus", {
    failureLog: "[chat] runtime refresh 失败:",
    run: async () => {
      const manager = getRuntimeManager();
      await manager.refreshStatus();
      console.info(`[chat] uv runtime status=${manager.uvStatus}`, manager.uvVersion ?? "");
    },
  });
}

/** The page's one runtime manager, as it stands (no refresh). */
export function getRuntimeManager(): RuntimeManager {
  const manager = sharedService("runtimeManager");
  if (!(manager instanceof RuntimeManager)) throw new Error("runtime manager 未注册");
  return manager;
}

registerRuntimeManager();
