// Hands the chat turns the sidecar's tools: the one manager is made at the first
// turn, and every turn awaits its adapters before the engine is assembled (the
// first turn thereby starts the sidecar).
import { registerSharedService } from "../engine/shared_services";
import { setChatTurnHooks } from "../engine/turn_hooks";
import { getSidecarManagerInstance } from "./instance";
import { SidecarManager } from "./manager";

registerSharedService("sidecarManager", () => new SidecarManager());

setChatTurnHooks({
  getSidecarTools: () => getSidecarManagerInstance()?.getAdapters() ?? Promise.resolve([]),
});
