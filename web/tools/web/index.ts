// The web tools: search, page fetch, image generation and analysis, downloads.
export { createWebFetchTool, type WebFetchOptions } from "./web_fetch";
export { createWebSearchTool } from "./web_search";
export { createGenerateImageTool } from "./generate_image";
export { createAnalyzeImageTool } from "./analyze_image";
export { createDownloadToOutputsTool } from "./download_to_outputs";
export { ImageGenClient, ImageGenerationException } from "./image_gen_client";
export type { OutputItemStore } from "./outputs";
export { webPageCache, WebPageCache } from "./web_page_cache";
