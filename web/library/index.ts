// The knowledge library: its store, blob folder, embeddings, passages, background
// queues, import, and the library state the page and the chat read.
export * from "./library_repo";
export * from "./library_ui_store";
export * from "./blob_store";
export * from "./embedding_client";
export * from "./chunker";
export * from "./indexing_service";
export * from "./summary_service";
export * from "./text_extractor";
export * from "./importer";
export {
  getLibraryImporter,
  getLibraryServices,
  getLibrarySummaryQueue,
  setLibraryServicesForTests,
  sidecarCaller,
  type LibraryServiceSet,
} from "./library_services";
export { currentLibrarySpace, registerLibraryTurnHooks } from "./register";
export * from "./knowledge_query";
export * from "./library_tools";
export { turnLibrary, type TurnLibrary } from "./turn_library";
