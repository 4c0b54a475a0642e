// Hands the frame the runtime gate (whether a runtime is in place, and the download page), the
// administration view, and the plugin links of the start-up chain.
import { registerFrameRuntimeGate, registerFrameView } from "../shell/frame_slots";
import { registerStartupLink, StartupOrder } from "../shell/startup_chain";
import { RuntimeDownloadPage } from "./runtime_download_page";
import { getRuntimeLocations, isRuntimePresent, resetRuntimeLocations } from "./runtime_locations";

registerFrameRuntimeGate({
  isPresent: async () => isRuntimePresent(await getRuntimeLocations()),
  reset: resetRuntimeLocations,
  DownloadPage: RuntimeDownloadPage,
});

// The plugin links of the start-up chain; the plugin modules load when the chain reaches them.
registerStartupLink({
  order: StartupOrder.pluginRescan,
  name: "reloadUserPlugins",
  run: () => import("./plugins/registry").then((m) => m.getPluginRegistry().reloadUserPlugins()),
});
registerStartupLink({
  order: StartupOrder.blocklistPoller,
  name: "bootstrapBlocklistPoller",
  run: () => import("./plugins/blocklist").then((m) => m.bootstrapBlocklistPoller()),
});

registerFrameView("admin", () => import("./admin/admin_pages").then((m) => m.AdminPages));
