// Mounts the package-install approval dialog beside the main layout.
import { registerFrameOverlay } from "../shell/frame_slots";

registerFrameOverlay(() => import("./pip_install_approval").then((m) => m.PipInstallApproval));
