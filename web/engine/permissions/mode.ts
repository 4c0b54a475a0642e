// The permission mode: the one the user picked, or plan while a plan is being
// made. The user's choice is kept in local storage; plan mode never is, so a
// restart comes back in the mode that was active before plan mode.
import type { PermissionMode } from "../permission_types";

export const PERMISSION_MODE_KEY = "kelvro.permissions.mode";

export const PERMISSION_MODES: readonly PermissionMode[] = ["default", "auto", "acceptEdits", "bypass", "plan"];

/** The modes the user picks from, in the order they are offered. */
export const USER_PERMISSION_MODES: readonly Exclude<PermissionMode, "plan">[] = ["default", "auto", "acceptEdits", "bypass"];

export const PERMISSION_MODE_LABELS: Record<PermissionMode, string> = {
  default: "默认",
  auto: "自动",
  acceptEdits: "接受编辑",
  bypass: "绕过",
  plan: "规划中",
};

export const PERMISSION_MODE_HINTS: Record<Exclude<PermissionMode, "plan">, string> = {
  default: "按规则 + 工具破坏性决定弹审批",
  auto: "只读工具自动允许，其他按默认",
  acceptEdits: "文件编辑类自动允许（程序员快速迭代）",
  bypass: "全部跳过审批（仅开发者/老用户）",
};

export function isPermissionMode(value: unknown): value is PermissionMode {
  return typeof value === "string" && (PERMISSION_MODES as readonly string[]).includes(value);
}

/** Where the mode is kept; local storage of the webview unless a test gives another. */
export interface ModeStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function defaultStorage(): ModeStorage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export type ModeListener = (mode: PermissionMode) => void;

export class PermissionModeService {
  private mode: PermissionMode = "default";
  private prePlanMode: PermissionMode | undefined;
  private readonly listeners = new Set<ModeListener>();

  constructor(private readonly storage: ModeStorage | undefined = defaultStorage()) {
    let stored: string | null = null;
    try {
      stored = storage?.getItem(PERMISSION_MODE_KEY) ?? null;
    } catch {
      // Unreadable storage: stay in the default mode.
    }
    if (isPermissionMode(stored) && stored !== "plan") this.mode = stored;
  }

  getMode(): PermissionMode {
    return this.mode;
  }

  getPrePlanMode(): PermissionMode | undefined {
    return this.prePlanMode;
  }

  /** Ignored for an unknown name or the current mode. A change by hand out of plan mode ends the plan. */
  setMode(mode: PermissionMode): void {
    if (!isPermissionMode(mode) || mode === this.mode) return;
    if (this.mode === "plan") this.prePlanMode = undefined;
    this.apply(mode);
  }

  enterPlanMode(): void {
    if (this.mode === "plan") return;
    const before = this.mode;
    this.apply("plan");
    this.prePlanMode = before;
  }

  exitPlanMode(): void {
    if (this.mode !== "plan") return;
    const back = this.prePlanMode ?? "default";
    this.prePlanMode = undefined;
    this.apply(back);
  }

  subscribe(listener: ModeListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private apply(mode: PermissionMode): void {
    this.mode = mode;
    if (mode !== "plan") {
      try {
        this.storage?.setItem(PERMISSION_MODE_KEY, mode);
      } catch {
        // Storage that cannot be written: the mode holds for this run only.
      }
    }
    for (const listener of [...this.listeners]) {
      try {
        listener(mode);
      } catch (err) {
        console.error("[PermissionModeService] listener 抛错:", err);
      }
    }
  }
}

/** The process's mode service, reading the stored mode when this module loads. */
export const permissionModeService = new PermissionModeService();
