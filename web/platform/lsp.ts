// Language servers as child processes of the host: `lspStart` starts one and hands every
// frame of its output, every stderr read and its end to `onEvent`; `lspSend` writes one
// frame to it; `lspStop` ends its input and has it killed after a short grace.
//
// Wire protocol (app commands):
//   lsp_start {args: {program, args, cwd, env?}, onEvent} -> {id}
//   lsp_send  {id, json} -> null          lsp_stop {id} -> null (an unknown id too)
// Events: {type: "message", json} per frame body, {type: "stderr", chunk} per stderr read
// (also the one report of a framing error), and one {type: "exit", code} at the end; a
// killed server has the code null. Events can arrive before the start's answer.
import { Channel } from "./channel";
import { invoke } from "./ipc";
import type { SpawnResult } from "./shell";

export interface LspStartArgs {
  program: string;
  args: string[];
  cwd: string;
  env?: Record<string, string>;
}

export type LspEvent =
  | { type: "message"; json: string }
  | { type: "stderr"; chunk: string }
  | { type: "exit"; code: number | null };

/**
 * Starts the server; its events reach `onEvent` for its whole life, and the channel closes
 * after "exit". Rejects with the host's text when the server cannot be started.
 */
export async function lspStart(args: LspStartArgs, onEvent: (event: LspEvent) => void): Promise<SpawnResult> {
  const channel = new Channel<LspEvent>((event) => {
    if (event.type === "exit") channel.close();
    onEvent(event);
  });
  try {
    return await invoke<SpawnResult>("lsp_start", { args, onEvent: channel });
  } catch (err) {
    channel.close();
    throw err;
  }
}

/** Writes one message (a JSON text) to the server as one frame. */
export function lspSend(id: number, json: string): Promise<void> {
  return invoke<void>("lsp_send", { id, json });
}

export function lspStop(id: number): Promise<void> {
  return invoke<void>("lsp_stop", { id });
}
