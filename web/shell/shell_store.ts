// Which view fills the main area and how the sidebar looks. The sidebar's state
// survives restarts in local storage; the view does not (every start shows "chat").
import { useSyncExternalStore } from "react";
import { createListeners } from "./listeners";

export type ShellView = "chat" | "library" | "plugins" | "settings" | "admin" | "usage";

export interface ShellState {
  readonly view: ShellView;
  readonly sidebarCollapsed: boolean;
  readonly sidebarWidth: number;
}

export const SIDEBAR_MIN_WIDTH = 220;
export const SIDEBAR_MAX_WIDTH = 480;
export const SIDEBAR_DEFAULT_WIDTH = 280;

const WIDTH_KEY = "kelvro.shell.sidebarWidth";
const COLLAPSED_KEY = "kelvro.shell.sidebarCollapsed";

export function clampSidebarWidth(width: number): number {
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, width));
}

/** The stored width text: its leading integer, clamped; none gives the default. */
export function parseSidebarWidth(text: string | null): number {
  const leading = Number.parseInt(text ?? "", 10);
  return Number.isNaN(leading) ? SIDEBAR_DEFAULT_WIDTH : clampSidebarWidth(leading);
}

function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // The state in memory still changes.
  }
}

function loadState(): ShellState {
  return {
    view: "chat",
    sidebarCollapsed: readStored(COLLAPSED_KEY) === "1",
    sidebarWidth: parseSidebarWidth(readStored(WIDTH_KEY)),
  };
}

let state: ShellState = loadState();
const listeners = createListeners();

function update(fields: Partial<ShellState>): void {
  state = { ...state, ...fields };
  listeners.notify();
}

export function getShellState(): ShellState {
  return state;
}

export const subscribeShellState = listeners.subscribe;

export function useShellState(): ShellState {
  return useSyncExternalStore(subscribeShellState, getShellState);
}

export function setView(view: ShellView): void {
  update({ view });
}

/** Shows `view`, or "chat" again when `view` is already shown (the sidebar's toggles). */
export function toggleView(view: Exclude<ShellView, "chat">): void {
  update({ view: state.view === view ? "chat" : view });
}

export function toggleSidebar(): void {
  const sidebarCollapsed = !state.sidebarCollapsed;
  writeStored(COLLAPSED_KEY, sidebarCollapsed ? "1" : "0");
  update({ sidebarCollapsed });
}

export function setSidebarWidth(width: number): void {
  const sidebarWidth = clampSidebarWidth(width);
  writeStored(WIDTH_KEY, String(sidebarWidth));
  update({ sidebarWidth });
}

/** Reads the stored state again, as a fresh page load would (tests). */
export function reloadShellStateForTests(): void {
  state = loadState();
  listeners.notify();
}
