// The light or dark theme. The user's choice ("system", "light" or "dark") survives
// restarts in local storage; the page follows the class "dark" on <html>.
//
// Unlike the other front-end settings, the theme key is read and written without a
// guard: a local storage that fails makes initTheme and setTheme fail.
import { useSyncExternalStore } from "react";
import { createListeners } from "./listeners";

export type ThemeChoice = "system" | "light" | "dark";
export type ResolvedTheme = "light" | "dark";

const STORAGE_KEY = "kelvro.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

let choice: ThemeChoice = "system";
let systemQuery: MediaQueryList | null = null;
const listeners = createListeners();

/** A stored text that is not one of the three choices counts as "system". */
function readChoice(): ThemeChoice {
  const stored = localStorage.getItem(STORAGE_KEY);
  return stored === "light" || stored === "dark" ? stored : "system";
}

function systemPrefersDark(): boolean {
  const query = systemQuery ?? (typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null);
  return query?.matches ?? false;
}

function apply(): void {
  document.documentElement.classList.toggle("dark", getResolvedTheme() === "dark");
  listeners.notify();
}

/** Reads the stored choice, applies it, and from then on follows the system while the choice is "system". */
export function initTheme(): void {
  choice = readChoice();
  if (!systemQuery && typeof window.matchMedia === "function") {
    systemQuery = window.matchMedia(DARK_QUERY);
    systemQuery.addEventListener("change", () => {
      if (choice === "system") apply();
    });
  }
  apply();
}

/** Stores the choice and applies it; when the storage refuses, nothing changes. */
export function setTheme(next: ThemeChoice): void {
  localStorage.setItem(STORAGE_KEY, next);
  choice = next;
  apply();
}

export function getThemeChoice(): ThemeChoice {
  return choice;
}

export function getResolvedTheme(): ResolvedTheme {
  if (choice !== "system") return choice;
  return systemPrefersDark() ? "dark" : "light";
}

/** Calls the listener after every change of the choice or of the applied theme. */
export const subscribeTheme = listeners.subscribe;

export function useThemeChoice(): ThemeChoice {
  return useSyncExternalStore(subscribeTheme, getThemeChoice, getThemeChoice);
}

export function useResolvedTheme(): ResolvedTheme {
  return useSyncExternalStore(subscribeTheme, getResolvedTheme, getResolvedTheme);
}
