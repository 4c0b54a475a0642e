// The front end's only way to the host. Each service of the host has one
// module here that exports typed functions.
export { invoke, transportKind } from "./ipc";
export { Channel } from "./channel";
export type { TransportKind } from "./transport";
export * as appWindow from "./window";
export * as app from "./app";
