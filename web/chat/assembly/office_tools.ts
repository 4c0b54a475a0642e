// The office tools of the chat turns: workbooks read from the working folder, an
// absolute path or the library; new workbooks, decks and animations written into
// the working folder, decks and animations registered as outputs items.
import { registerToolRow } from "../../engine/tool_table";
import { turnLibrary } from "../../library/turn_library";
import { createExcelTools, createGenerateAnimationTool, createGeneratePptxTool } from "../../tools/office";

registerToolRow("excel_tools", {
  build: (deps) => {
    const { repo, blobStore } = turnLibrary(deps);
    return createExcelTools({ locator: deps.locator, library: repo, blobs: blobStore });
  },
});
registerToolRow("generate_animation", {
  build: (deps) => [
    createGenerateAnimationTool({ provider: deps.provider, locator: deps.locator, store: turnLibrary(deps).repo }),
  ],
});
registerToolRow("generate_pptx", {
  build: (deps) => {
    const { repo, blobStore } = turnLibrary(deps);
    return [createGeneratePptxTool({ locator: deps.locator, store: repo, library: { library: repo, blobs: blobStore } })];
  },
});
