// The small store of library state that the library page draws from and the
// chat reads: the current Space (null: the overview), all Spaces and the items of
// the current Space. Every change replaces the state and calls every listener.
import { useSyncExternalStore } from "react";
import { createListeners } from "../shell/listeners";
import { LibraryRepo, type DeleteSpaceMode, type KnowledgeItem, type Space } from "./library_repo";

export interface LibraryState {
  readonly currentSpaceId: string | null;
  readonly spaces: readonly Space[];
  readonly items: readonly KnowledgeItem[];
  /** Those of `items` indexed with another dimension than the embedding model's now. */
  readonly otherDimension: ReadonlySet<string>;
}

const NONE: ReadonlySet<string> = new Set();

const INITIAL: LibraryState = Object.freeze({
  currentSpaceId: null,
  spaces: Object.freeze([]),
  items: Object.freeze([]),
  otherDimension: NONE,
});

let repo: LibraryRepo | null = null;

/** The one repository of the library page, the importer and this store. */
export function getLibraryRepo(): LibraryRepo {
  repo ??= new LibraryRepo();
  return repo;
}

/** Replaces the repository (tests); without an argument, a fresh one over the real database. */
export function setLibraryRepo(next?: LibraryRepo): void {
  repo = next ?? null;
}

let state: LibraryState = INITIAL;
const listeners = createListeners();

function update(fields: Partial<LibraryState>): void {
  state = Object.freeze({ ...state, ...fields });
  listeners.notify();
}

export function getLibraryState(): LibraryState {
  return state;
}

export const subscribeLibraryState = listeners.subscribe;

export function useLibraryState(): LibraryState {
  return useSyncExternalStore(subscribeLibraryState, getLibraryState);
}

/** Back to the overview with nothing loaded (tests). */
export function resetLibraryStateForTests(): void {
  state = INITIAL;
  listeners.notify();
}

export async function reloadSpaces(): Promise<void> {
  update({ spaces: Object.freeze(await getLibraryRepo().listSpaces()) });
}

export async function reloadItems(): Promise<void> {
  const current = state.currentSpaceId;
  const repo = getLibraryRepo();
  const items = current === null ? [] : await repo.listItems(current);
  const indexed = items.filter((i) => i.indexStatus === "done").map((i) => i.id);
  const otherDimension = indexed.length === 0 ? NONE : await repo.otherDimensionItems(indexed);
  // A selection that changed meanwhile has loaded (or emptied) its own items.
  if (state.currentSpaceId === current) update({ items: Object.freeze(items), otherDimension });
}

export async function reloadLibrary(): Promise<void> {
  await Promise.all([reloadSpaces(), reloadItems()]);
}

/** Sets the current Space; with one its items are reloaded, without one they are emptied. */
export async function selectSpace(spaceId: string | null): Promise<void> {
  if (spaceId === null) {
    update({ currentSpaceId: null, items: Object.freeze([]), otherDimension: NONE });
    return;
  }
  update({ currentSpaceId: spaceId });
  await reloadItems();
}

export async function createSpaceAndReload(name: string, color?: string | null): Promise<Space> {
  const space = await getLibraryRepo().createSpace({ name, color });
  await reloadSpaces();
  return space;
}

export async function deleteSpaceAndReload(spaceId: string, mode: DeleteSpaceMode = "movetodefault"): Promise<void> {
  await getLibraryRepo().deleteSpace(spaceId, mode);
  if (state.currentSpaceId === spaceId) update({ currentSpaceId: null, items: Object.freeze([]), otherDimension: NONE });
  await reloadSpaces();
  await reloadItems();
}

export async function deleteItemAndReload(itemId: string): Promise<void> {
  await getLibraryRepo().deleteItem(itemId);
  await reloadItems();
}
