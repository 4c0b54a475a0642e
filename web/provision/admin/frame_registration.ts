// Hands the frame the administration view, loaded when it first shows.
import { registerFrameView } from "../../shell/frame_slots";

registerFrameView("admin", () => import("./admin_pages").then((m) => m.AdminPages));
