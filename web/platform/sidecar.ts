// The host's Python side: the sidecar process with its calls, cancels and host
// requests, the package installer that runs the runtime's uv, and the probe of a
// Python installed on the system.
//
// Wire protocol (app commands):
//   sidecar_start   {pythonExe, hostMain, packagesBase, packagesExtra, conversationsRoot} -> "ok"
//   sidecar_stop    {} -> "stopped"
//   sidecar_call    {method, extra} -> the sidecar's result
//   sidecar_call_streaming {onEvent, method, extra} -> null; events
//                   {type: "started", id} {type: "progress", progress}
//                   {type: "result", result} {type: "error", code, message, data}
//   sidecar_send_cancel {targetId} -> null
//   sidecar_subscribe_host_requests {onEvent} -> null; events {kind, req_id, payload}
//   sidecar_send_host_response {input: {req_id, result}} -> null
//   install_pip_packages {packages, onEvent} -> null; events {type: "output", line}
//   system_python_probe {} -> {found, version, executable}
// Every command rejects with the host's error text.
import { Channel } from "./channel";
import { invoke } from "./ipc";

/** What the sidecar is started from; null leaves a value out. */
export interface SidecarStartArgs {
  pythonExe: string | null;
  hostMain: string | null;
  packagesBase: string | null;
  packagesExtra: string | null;
  conversationsRoot: string | null;
}

export type SidecarStreamEvent =
  | { type: "started"; id: number }
  | { type: "progress"; progress: unknown }
  | { type: "result"; result: unknown }
  | { type: "error"; code: string; message: string; data: unknown };

/** A request of the sidecar to the page. */
export interface HostRequestEvent {
  kind: string;
  req_id: string;
  payload: unknown;
}

export interface ProcessOutputEvent {
  type: "output";
  line: string;
}

export interface PythonProbeResult {
  found: boolean;
  version: string | null;
  executable: string | null;
}

export function sidecarStart(args: SidecarStartArgs): Promise<unknown> {
  return invoke("sidecar_start", { ...args });
}

export function sidecarStop(): Promise<unknown> {
  return invoke("sidecar_stop");
}

/** A call that waits for the sidecar's final reply; progress replies are dropped by the host. */
export function sidecarCall(method: string, extra: unknown): Promise<unknown> {
  return invoke("sidecar_call", { method, extra });
}

/**
 * A call whose replies arrive as events; answers when the call has ended. The
 * channel is closed once the command has answered, when no event follows.
 */
export async function sidecarCallStreaming(
  method: string,
  extra: unknown,
  onEvent: (event: SidecarStreamEvent) => void,
): Promise<void> {
  const channel = new Channel<SidecarStreamEvent>(onEvent);
  try {
    await invoke("sidecar_call_streaming", { onEvent: channel, method, extra });
  } finally {
    channel.close();
  }
}

export function sidecarSendCancel(targetId: number): Promise<void> {
  return invoke<void>("sidecar_send_cancel", { targetId });
}

let hostRequestChannel: Channel<HostRequestEvent> | null = null;

/**
 * Hands the running sidecar's requests to `onEvent`. The host keeps only the
 * latest subscription of the running sidecar, so the earlier channel is closed
 * once a new one is in place.
 */
export async function sidecarSubscribeHostRequests(onEvent: (event: HostRequestEvent) => void): Promise<void> {
  const channel = new Channel<HostRequestEvent>(onEvent);
  try {
    await invoke("sidecar_subscribe_host_requests", { onEvent: channel });
  } catch (err) {
    channel.close();
    throw err;
  }
  hostRequestChannel?.close();
  hostRequestChannel = channel;
}

export function sidecarSendHostResponse(reqId: string, result: unknown): Promise<void> {
  return invoke<void>("sidecar_send_host_response", { input: { req_id: reqId, result } });
}

/** Installs packages into the runtime's extra folder; each output line arrives as an event. */
export async function installPipPackages(packages: string[], onEvent: (event: ProcessOutputEvent) => void): Promise<void> {
  const channel = new Channel<ProcessOutputEvent>(onEvent);
  try {
    await invoke("install_pip_packages", { packages, onEvent: channel });
  } finally {
    channel.close();
  }
}

export function systemPythonProbe(): Promise<PythonProbeResult | null> {
  return invoke<PythonProbeResult | null>("system_python_probe");
}
