// Hands the frame the plugins view, loaded when it first shows.
import { registerFrameView } from "../../shell/frame_slots";

registerFrameView("plugins", () => import("./plugin_settings").then((m) => m.PluginSettings));
