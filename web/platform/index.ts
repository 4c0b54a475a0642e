// The front end's only way to the host. Each service of the host has one
// module here that exports typed functions.
export { invoke, transportKind } from "./ipc";
export { Channel } from "./channel";
export type { TransportKind } from "./transport";
export * as appWindow from "./window";
export * as app from "./app";
export * as http from "./http";
export * as updater from "./updater";
export * as secrets from "./secrets";
export * as sql from "./sql";
export * as fs from "./fs";
export * as path from "./path";
export * as event from "./event";
export * as dialog from "./dialog";
export * as os from "./os";
export * as opener from "./opener";
export * as notification from "./notification";
export * as webview from "./webview";
export * as shell from "./shell";
export * as sidecar from "./sidecar";
export * as mcp from "./mcp";
export * as lsp from "./lsp";
