// Puts the library page into the frame's "library" view; the page loads when the view first shows.
import { registerFrameView } from "../shell/frame_slots";

registerFrameView("library", () => import("./library_page").then((m) => m.LibraryPage));
