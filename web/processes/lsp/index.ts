// Language servers for the agent: the client of one server process, the manager of the
// servers per working folder, the `lsp` tool and the user's overrides of the built-in servers.
export { LSP_REQUEST_TIMEOUT_MS, LspClient, type LspClientOptions, type PendingLspRequest } from "./client";
export { createLspTool, LSP_DIAGNOSTICS_WAIT_MS, type LspToolOptions } from "./lsp_tool";
export {
  getLspManager,
  LSP_INITIALIZE_TIMEOUT_MS,
  lspClientCapabilities,
  LspManager,
  type LspManagerOptions,
  type LspServerConfig,
  type LspServerRecord,
  type ScopedLspServer,
} from "./manager";
export { getLspOverrides, LSP_OVERRIDES_KEY, setLspOverride, testLspServer, type LspOverride, type LspTestResult } from "./overrides";
export { fileUriToPath, pathToFileUri } from "./uri";
