// The self-update module: its state and actions, and its dialog in the title bar (loaded
// when there is an update to show).
import { lazy } from "react";
import { setUpdateDialog } from "../title_bar";

export * from "./update_state";

setUpdateDialog(lazy(() => import("./update_dialog")));
