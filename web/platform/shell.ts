// Child processes of the host with their output streamed line by line: `shellExec` starts
// one program (optionally appending every output line to a spill file), `shellCancel` ends
// it early, `shellCleanup` releases the host's cancel notifier once it has ended.
//
// Wire protocol (app commands):
//   shell_exec    {args: {program, args, cwd, env?, timeoutMs?, outputFilePath?, batchLines?}, onEvent} -> {id}
//   shell_cancel  {id} -> null        shell_cleanup {id} -> null
// Events: {type: "stdout" | "stderr", line} for each line (with a spill file and batchLines,
// lines read together come in one message, joined by "\n"; they reach `onEvent` one by one),
// then one
// {type: "exit", code, timeout, cancelled, totalLines, totalBytes} after the last line and
// after the spill file has been flushed (totalLines and totalBytes count what the file took);
// with a spill file also outputBytes and outputLines (what the command wrote) and outputCut
// (the file stopped at its cap). A process killed by a signal, a time-out or a cancel has the
// code null.
import { Channel } from "./channel";
import { invoke } from "./ipc";

export interface ShellExecOptions {
  program: string;
  args: string[];
  cwd: string;
  env?: Record<string, string>;
  timeoutMs?: number;
  outputFilePath?: string;
  /** With a spill file: lines read together may come in one message (they still reach `onEvent` one by one). */
  batchLines?: boolean;
}

export type ShellEvent =
  | { type: "stdout" | "stderr"; line: string }
  | {
      type: "exit";
      code: number | null;
      timeout: boolean;
      cancelled: boolean;
      totalLines: number;
      totalBytes: number;
      outputBytes?: number;
      outputLines?: number;
      outputCut?: boolean;
    };

export interface SpawnResult {
  id: number;
}

/**
 * Starts the program; events arrive on `onEvent` until "exit", after which the channel is
 * closed. Rejects with the host's text when the program cannot be started.
 */
export async function shellExec(options: ShellExecOptions, onEvent: (event: ShellEvent) => void): Promise<SpawnResult> {
  const channel = new Channel<ShellEvent>((event) => {
    if (event.type === "exit") channel.close();
    if (event.type !== "exit" && event.line.includes("\n")) {
      for (const line of event.line.split("\n")) onEvent({ type: event.type, line });
      return;
    }
    onEvent(event);
  });
  try {
    return await invoke<SpawnResult>("shell_exec", { args: options, onEvent: channel });
  } catch (err) {
    channel.close();
    throw err;
  }
}

export function shellCancel(id: number): Promise<void> {
  return invoke<void>("shell_cancel", { id });
}

export function shellCleanup(id: number): Promise<void> {
  return invoke<void>("shell_cleanup", { id });
}
