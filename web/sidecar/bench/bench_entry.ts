// The measured paths of the sidecar start benchmark (bundled and driven by
// sidecar_start_bench.mjs). The platform is loaded only after the connection to
// the host is made.
import type { SocketConstructor } from "../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

export interface BenchRuntime {
  pythonExe: string;
  hostMain: string;
}

/** A cold start through a fresh manager: start, grant subscription, listing, adapters. Gives the tool count. */
export async function coldGetAdapters(runtime: BenchRuntime): Promise<number> {
  const { SidecarManager } = await import("../manager");
  const manager = new SidecarManager({
    getLocations: () =>
      Promise.resolve({
        runtimeRoot: null,
        pythonExe: runtime.pythonExe,
        pythonHostMain: runtime.hostMain,
        pythonPackagesBase: null,
        pythonPackagesExtra: null,
        uvBinary: null,
        uvxBinary: null,
        candidatesTried: [],
      }),
  });
  const adapters = await manager.getAdapters();
  if (manager.failureReason) throw new Error(manager.failureReason);
  return adapters.length;
}

/** The host commands alone: `sidecar_start` and the "list_tools" call. */
export async function bareStartAndList(runtime: BenchRuntime): Promise<number> {
  const { invoke } = await import("../../platform");
  await invoke("sidecar_start", { pythonExe: runtime.pythonExe, hostMain: runtime.hostMain });
  const tools = await invoke<unknown[]>("sidecar_call", { method: "list_tools", extra: null });
  return tools.length;
}

export async function stop(): Promise<void> {
  const { invoke } = await import("../../platform");
  await invoke("sidecar_stop");
}
