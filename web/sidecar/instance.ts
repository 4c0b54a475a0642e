// The page's one sidecar manager, made by the chat module at the first turn.
import { sharedService, sharedServiceNow } from "../engine/shared_services";
import type { SidecarManager } from "./manager";

/** The manager, or null while the chat module has not made it yet. */
export function getSidecarManagerInstance(): SidecarManager | null {
  return (sharedService("sidecarManager") as SidecarManager | undefined) ?? null;
}

/**
 * Starts the sidecar for work outside a turn (the library's text extraction)
 * when it does not run yet, making the manager if no turn has made it. Resolves
 * either way: a call to a sidecar that still does not run reports why.
 */
export async function ensureSidecarStarted(): Promise<void> {
  const manager = (sharedServiceNow("sidecarManager") as SidecarManager | undefined) ?? null;
  if (!manager || manager.isRunning()) return;
  await manager.ensureRunningForRetry();
}
