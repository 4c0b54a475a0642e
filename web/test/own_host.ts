// A kelvro-headless of one integration test file's own, for a file that needs a host
// unlike the shared one (another search path, a scope the other files must not see).
// The file hands its `invoke` to the platform in place of the shared host's:
//
//   vi.mock("../platform/ipc", async () => (await import("../test/own_host")).ownHostIpc("name", "prefix-", ...));
//
// (after `vi.resetModules()` in a `vi.hoisted` block: the setup file has loaded the
// platform already). Without KELVRO_HEADLESS_BIN the platform stays as it is.
import { vi } from "vitest";
import type * as Ipc from "../platform/ipc";
import { HEADLESS_READY, isolatedHome, start, stop } from "./host_processes";

export interface OwnHost {
  /** The host's HOME (its XDG folders below it). */
  home: string;
  /** Every command the page asked, in order. */
  commands: string[];
  stop(): Promise<unknown>;
}

/** The host started by `ownHostIpc`, once the platform has been loaded. */
export let ownHost: OwnHost | null = null;

/** The platform's ipc module talking to a host of its own, started with `env` changed by `adjust`. */
export async function ownHostIpc(name: string, prefix: string, adjust: (env: NodeJS.ProcessEnv) => NodeJS.ProcessEnv = (e) => e): Promise<typeof Ipc> {
  const { selectTransport } = await import("../platform/transport");
  const actual = await vi.importActual<typeof Ipc>("../platform/ipc");
  const { WebSocket } = await import("ws");
  const bin = process.env.KELVRO_HEADLESS_BIN;
  if (!bin) return actual;
  const { home, env } = isolatedHome(prefix);
  const started = await start(name, bin, [], adjust(env), HEADLESS_READY);
  const commands: string[] = [];
  ownHost = { home, commands, stop: () => stop(started.child, () => started.child.stdin?.end()) };
  const url = new URL(started.match[1]!);
  const client = new actual.IpcClient(selectTransport({ location: { href: url.href, protocol: url.protocol, host: url.host } }, WebSocket as never));
  return {
    ...actual,
    invoke: (cmd: string, args?: Record<string, unknown>) => {
      commands.push(cmd);
      return client.invoke(cmd, args);
    },
  };
}
