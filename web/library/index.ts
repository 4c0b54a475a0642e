// The knowledge library: its store and the library state the page and the chat read.
export * from "./library_repo";
export * from "./library_ui_store";
export { currentLibrarySpace, registerLibraryTurnHooks } from "./register";
