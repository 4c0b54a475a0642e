// The library tools of the chat turns (rows 23-26 of the tool table): the turn's
// own library objects, the importer's summary queue and a text extractor that
// reaches the sidecar's tools.
import { registerToolRow } from "../../engine/tool_table";
import {
  createLibraryGetTool,
  createLibraryListTool,
  createLibrarySaveTool,
  createLibrarySearchTool,
} from "../../library/library_tools";
import { getLibrarySummaryQueue, sidecarCaller } from "../../library/library_services";
import { TextExtractor } from "../../library/text_extractor";
import { turnLibrary } from "../../library/turn_library";

registerToolRow("library_search", {
  build: (deps) => {
    const { repo, query } = turnLibrary(deps);
    return [createLibrarySearchTool({ repo, query })];
  },
});
registerToolRow("library_list", { build: (deps) => [createLibraryListTool({ repo: turnLibrary(deps).repo })] });
registerToolRow("library_get", {
  build: (deps) => {
    const { repo, blobStore } = turnLibrary(deps);
    return [createLibraryGetTool({ repo, blobStore })];
  },
});
registerToolRow("library_save", {
  asksApproval: true,
  build: (deps) => {
    const { repo, blobStore, indexing } = turnLibrary(deps);
    return [
      createLibrarySaveTool({
        repo,
        blobStore,
        indexing,
        summaries: getLibrarySummaryQueue(),
        extractor: new TextExtractor({ sidecarCall: sidecarCaller }),
      }),
    ];
  },
});
