// Hands the frame the runtime gate (whether a runtime is in place, and the download page; both
// load when the frame first asks, not with the first script), and the plugin links of the
// start-up chain that this folder's modules run. The administration and plugins views and the
// update check register from their own folders.
import { lazy, Suspense } from "react";
import { registerFrameRuntimeGate } from "../shell/frame_slots";
import { registerStartupLink, StartupOrder } from "../shell/startup_chain";

type Locations = typeof import("./runtime_locations");
let locations: Locations | null = null;

async function loadLocations(): Promise<Locations> {
  locations ??= await import("./runtime_locations");
  return locations;
}

const Download = lazy(() => import("./runtime_download_page").then((m) => ({ default: m.RuntimeDownloadPage })));

function DownloadPage({ onDone }: { onDone: () => void }) {
  return (
    <Suspense fallback={null}>
      <Download onDone={onDone} />
    </Suspense>
  );
}

registerFrameRuntimeGate({
  isPresent: async () => {
    const m = await loadLocations();
    return m.isRuntimePresent(await m.getRuntimeLocations());
  },
  // Nothing was found yet before the first question.
  reset: () => locations?.resetRuntimeLocations(),
  DownloadPage,
});

// The plugin links of the start-up chain; the plugin modules load when the chain reaches them.
registerStartupLink({
  order: StartupOrder.pluginRescan,
  name: "reloadUserPlugins",
  run: () => import("./plugins/registry").then((m) => m.getPluginRegistry().reloadUserPlugins()),
});
// The blocklist is polled whatever became of the plugin loads before it.
registerStartupLink({
  order: StartupOrder.blocklistPoller,
  name: "bootstrapBlocklistPoller",
  run: () => import("./plugins/blocklist").then((m) => m.bootstrapBlocklistPoller()),
  always: true,
});
