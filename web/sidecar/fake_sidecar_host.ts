// A scripted host for the sidecar's unit tests: each command answers from a
// handler the test sets, streaming calls stay open until the test answers them,
// and the path and file services work on an in-memory set of existing paths.
import { posix } from "node:path";
import { vi } from "vitest";
import type { Channel } from "../platform/channel";

/** One `sidecar_call_streaming` the host is working on. */
export interface OpenStream {
  extra: Record<string, unknown>;
  /** Sends one event on the call's channel. */
  send(event: unknown): void;
  /** The command answers (null). */
  answer(): void;
  /** The command rejects with the host's text. */
  fail(text: string): void;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export const DOCUMENTS = "/home/u/Documents";

export function createFakeSidecarHost() {
  const streams: OpenStream[] = [];
  const handlers = new Map<string, CommandHandler>();
  /** Paths that exist for `plugin:fs|exists`. */
  const existing = new Set<string>();
  let streamWaiters: (() => void)[] = [];

  const defaults: Record<string, CommandHandler> = {
    "plugin:path|resolve_directory": () => DOCUMENTS,
    "plugin:path|join": (args) => posix.join(...(args.paths as string[])),
    "plugin:path|normalize": (args) => posix.normalize(args.path as string),
    "plugin:fs|exists": (args) => existing.has(args.path as string),
    "plugin:fs|mkdir": () => null,
    sidecar_start: () => "ok",
    sidecar_stop: () => "stopped",
    sidecar_subscribe_host_requests: () => null,
    sidecar_send_host_response: () => null,
    sidecar_send_cancel: () => null,
    sidecar_call: () => [],
  };

  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    if (cmd === "sidecar_call_streaming" && !handlers.has(cmd)) {
      const channel = args.onEvent as Channel;
      return new Promise((resolve, reject) => {
        streams.push({
          extra: args.extra as Record<string, unknown>,
          send: (event) => channel.deliver(event),
          answer: () => resolve(null),
          fail: (text) => reject(text),
        });
        const waiters = streamWaiters;
        streamWaiters = [];
        for (const w of waiters) w();
      });
    }
    const handler = handlers.get(cmd) ?? defaults[cmd];
    if (!handler) throw `unexpected command ${cmd}`;
    return handler(args);
  });

  return {
    invoke,
    streams,
    handlers,
    existing,
    /** The arguments of every call of `cmd`, in order. */
    calls(cmd: string): Record<string, unknown>[] {
      return invoke.mock.calls.filter(([c]) => c === cmd).map(([, a]) => a ?? {});
    },
    /** The `n`-th streaming call (from 0), once it has been made. */
    async stream(n: number): Promise<OpenStream> {
      while (streams.length <= n) await new Promise<void>((resolve) => streamWaiters.push(resolve));
      return streams[n]!;
    },
    reset(): void {
      invoke.mockClear();
      streams.length = 0;
      handlers.clear();
      existing.clear();
      streamWaiters = [];
    },
  };
}

export type FakeSidecarHost = ReturnType<typeof createFakeSidecarHost>;
