// The update check of the start-up chain, after the plugins' rescan and skills; the checker
// loads when the chain reaches it.
import { registerStartupLink, StartupOrder } from "../../shell/startup_chain";

registerStartupLink({
  order: StartupOrder.pluginUpdateCheck,
  name: "bootstrapUpdateChecker",
  run: () => import("./update_checker").then((m) => m.bootstrapUpdateChecker()),
});
