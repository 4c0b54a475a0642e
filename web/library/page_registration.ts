// Puts the library page into the frame's "library" view; the page loads when the view first shows.
// Also the start-up link that picks up the items the last run left unfinished, once
// somebody is signed in (their indexing asks the backend).
import { getAuthState, subscribeAuthState } from "../shell/auth/auth_store";
import { registerFrameView } from "../shell/frame_slots";
import { registerStartupLink, StartupOrder } from "../shell/startup_chain";

registerFrameView("library", () => import("./library_page").then((m) => m.LibraryPage));

/** Runs `action` once, as soon as the user is signed in (at once when already). */
function onceSignedIn(action: () => void): void {
  if (getAuthState().kind === "authenticated") {
    action();
    return;
  }
  const unsubscribe = subscribeAuthState(() => {
    if (getAuthState().kind !== "authenticated") return;
    unsubscribe();
    action();
  });
}

registerStartupLink({
  order: StartupOrder.libraryResume,
  name: "resumeLibraryItems",
  run: () =>
    onceSignedIn(() => {
      import("./library_services")
        .then((m) => m.resumeUnfinishedLibraryItems())
        .catch((err: unknown) => console.warn("[library] 加载资料库模块失败:", err));
    }),
});
