// The two onboarding flags in local storage ("1" when seen, key absent otherwise).
// A failing local storage reads as "not seen" and its failed writes are ignored.

import { createListeners } from "./listeners";

export const WELCOME_SEEN_KEY = "kelvro.onboarding.welcome.v1";
export const TOUR_SEEN_KEY = "kelvro.onboarding.tour.v1";

export interface OnboardingFlags {
  readonly welcomeSeen: boolean;
  readonly tourSeen: boolean;
}

const listeners = createListeners();
let snapshot: OnboardingFlags = { welcomeSeen: false, tourSeen: false };

function readFlag(key: string): boolean {
  try {
    return globalThis.localStorage?.getItem(key) === "1";
  } catch {
    return false;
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
  if (snapshot.welcomeSeen !== welcomeSeen || snapshot.tourSeen !== tourSeen) {
    snapshot = { welcomeSeen, tourSeen };
  }
  return snapshot;
}

export const subscribeOnboardingFlags = listeners.subscribe;

/** Tells every subscriber that the flags may have changed. */
export function notifyOnboardingFlags(): void {
  listeners.notify();
}

/** Clears both flags, so the welcome and the tour show again. */
export function resetOnboardingFlags(): void {
  removeFlag(WELCOME_SEEN_KEY);
  removeFlag(TOUR_SEEN_KEY);
  notifyOnboardingFlags();
}
