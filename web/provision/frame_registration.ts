// Hands the frame the runtime gate: whether a runtime is in place, and the download page.
import { registerFrameRuntimeGate } from "../shell/frame_slots";
import { RuntimeDownloadPage } from "./runtime_download_page";
import { getRuntimeLocations, isRuntimePresent, resetRuntimeLocations } from "./runtime_locations";

registerFrameRuntimeGate({
  isPresent: async () => isRuntimePresent(await getRuntimeLocations()),
  reset: resetRuntimeLocations,
  DownloadPage: RuntimeDownloadPage,
});
