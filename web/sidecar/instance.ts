// The page's one sidecar manager, made by the chat module at the first turn.
import { sharedService } from "../engine/shared_services";
import type { SidecarManager } from "./manager";

/** The manager, or null while the chat module has not made it yet. */
export function getSidecarManagerInstance(): SidecarManager | null {
  return (sharedService("sidecarManager") as SidecarManager | undefined) ?? null;
}
