// Hands the chat turn the library: a repository of its own for the mention block,
// and the Space selected in the library state for the prompt's context.
import { setChatTurnHooks } from "../engine/turn_hooks";
import { LibraryRepo } from "./library_repo";
import { getLibraryState } from "./library_ui_store";

/** The selected Space with the number of items the state holds; none when nothing is selected or it is not listed. */
export function currentLibrarySpace(): { id: string; name: string; itemCount: number } | null {
  const state = getLibraryState();
  const space = state.spaces.find((s) => s.id === state.currentSpaceId);
  return space ? { id: space.id, name: space.name, itemCount: state.items.length } : null;
}

export function registerLibraryTurnHooks(): void {
  setChatTurnHooks({ createLibraryRepository: () => new LibraryRepo(), currentSpace: currentLibrarySpace });
}

registerLibraryTurnHooks();
