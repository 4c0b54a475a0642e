// The web tools of the chat turns: search and page fetch, image generation and
// analysis, downloads; produced files become outputs items of the library.
import { registerToolRow } from "../../engine/tool_table";
import { LibraryRepo } from "../../library/library_repo";
import {
  ImageGenClient,
  createAnalyzeImageTool,
  createDownloadToOutputsTool,
  createGenerateImageTool,
  createWebFetchTool,
  createWebSearchTool,
} from "../../tools/web";

const library = new LibraryRepo();

registerToolRow("web_fetch", {
  asksApproval: true,
  build: (deps) => [createWebFetchTool({ provider: deps.provider, model: deps.chatModel })],
});
registerToolRow("download_to_outputs", {
  build: () => [createDownloadToOutputsTool({ store: library })],
});
registerToolRow("generate_image", {
  build: (deps) => [
    createGenerateImageTool({ images: new ImageGenClient(deps.backendClient), store: library }),
  ],
});
registerToolRow("web_search", { build: (deps) => [createWebSearchTool(deps.backendClient)] });
registerToolRow("analyze_image", { build: (deps) => [createAnalyzeImageTool(deps.backendClient)] });
