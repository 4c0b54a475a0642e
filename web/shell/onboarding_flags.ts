// The two onboarding flags in local storage ("1" when seen, key absent otherwise).
// A failing local storage reads as "not seen" and its failed writes are ignored.

import { createListeners } from "./listeners";

export const WELCOME_SEEN_KEY = "kelvro.onboarding.welcome.v1";
export const TOUR_SEEN_KEY = "kelvro.onboarding.tour.v1";

export interface OnboardingFlags {
  readonly welcomeSeen: boolean;
  readonly tourSeen: boolean;
  /** Counts the resets of this page, so a view can tell a reset from a flag that never stuck. */
  readonly resets: number;
}

const listeners = createListeners();
let snapshot: OnboardingFlags = { welcomeSeen: false, tourSeen: false, resets: 0 };
let resets = 0;

function readFlag(key: string): boolean {
  try {
    return globalThis.localStorage?.getItem(key) === "1";
  } catch {
    return false;
  }
}

function writeFlag(key: string): void {
  try {
    globalThis.localStorage?.setItem(key, "1");
  } catch {
    // Ignored: the flag reads as unset, and the view shows again at the next start.
  }
}

function removeFlag(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // Ignored: the flags read as they are.
  }
}

/**
 * The flags as stored now. The same object is answered while nothing changed, so
 * the result can back `useSyncExternalStore`.
 */
export function getOnboardingFlags(): OnboardingFlags {
  const welcomeSeen = readFlag(WELCOME_SEEN_KEY);
  const tourSeen = readFlag(TOUR_SEEN_KEY);
  if (snapshot.welcomeSeen !== welcomeSeen || snapshot.tourSeen !== tourSeen || snapshot.resets !== resets) {
    snapshot = { welcomeSeen, tourSeen, resets };
  }
  return snapshot;
}

export const isWelcomeSeen = (): boolean => readFlag(WELCOME_SEEN_KEY);
export const isTourSeen = (): boolean => readFlag(TOUR_SEEN_KEY);

export function markWelcomeSeen(): void {
  writeFlag(WELCOME_SEEN_KEY);
  listeners.notify();
}

export function markTourSeen(): void {
  writeFlag(TOUR_SEEN_KEY);
  listeners.notify();
}

/** Listeners are told after every set or clear. */
export const subscribeOnboarding = listeners.subscribe;

/** Clears both flags, so the welcome and the tour show again, at once. */
export function resetOnboarding(): void {
  removeFlag(WELCOME_SEEN_KEY);
  removeFlag(TOUR_SEEN_KEY);
  resets += 1;
  listeners.notify();
}
