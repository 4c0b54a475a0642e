// One git command line in a folder through the host, with its output lines collected:
// the runner of the git tools.
import { quote } from "shell-quote";
import { os, shell } from "../../platform";
import type { ShellEvent } from "../../platform/shell";
import { commandLineFor } from "../command_line";

export interface ShellRunResult {
  /** The command was started. */
  ok: boolean;
  exitCode: number | null;
  /** The non-empty lines of each stream, joined with "\n". */
  stdout: string;
  stderr: string;
  /** Why the command did not start (only when `ok` is false). */
  error?: string;
}

/** The host's side of the runner; tests hand in their own. */
export interface GitRunnerHost {
  platform(): Promise<string>;
  exec: typeof shell.shellExec;
  cancel(id: number): Promise<void>;
  cleanup(id: number): Promise<void>;
}

export const hostGitRunner: GitRunnerHost = {
  platform: () => os.platform(),
  exec: shell.shellExec,
  cancel: shell.shellCancel,
  cleanup: shell.shellCleanup,
};

async function platformName(host: GitRunnerHost): Promise<string> {
  try {
    return await host.platform();
  } catch {
    return "linux";
  }
}

/**
 * Global options that keep git from starting any program a repository's configuration
 * names: the file-system monitor, hooks, the pager, an external diff, signature checks and
 * the clean, smudge and process commands of the filter drivers in `filterDrivers`. File
 * names outside ASCII come out as they are, not as octal escapes in quotes.
 */
export function guardedGit(platform: string, filterDrivers: readonly string[] = []): string {
  const settings = [
    "core.quotePath=false",
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.pager=cat",
    "diff.external=",
    "log.showSignature=false",
    "status.submoduleSummary=false",
  ];
  for (const driver of filterDrivers) {
    for (const key of ["clean", "smudge", "process"]) settings.push(`filter.${driver}.${key}=`);
    settings.push(`filter.${driver}.required=false`);
  }
  const quoteArg = (a: string) =>
    /^[\w.=/-]*$/.test(a) ? a : platform === "windows" ? `'${a.replace(/'/g, "''")}'` : quote([a]);
  return ["git", ...settings.flatMap((setting) => ["-c", quoteArg(setting)])].join(" ");
}

const FILTER_KEYS = /^filter\.(.+)\.(?:clean|smudge|process)$/;

/** The names of the filter drivers that the configuration seen in `cwd` defines a command for. */
export async function filterDriversIn(
  cwd: string,
  signal: AbortSignal,
  timeoutMs: number,
  host: GitRunnerHost = hostGitRunner,
): Promise<string[]> {
  const pattern = "^filter\\..*\\.(clean|smudge|process)$";
  const run = await runShellLine(
    (platform) => `${guardedGit(platform)} config --name-only --get-regexp ${platform === "windows" ? `'${pattern}'` : quote([pattern])}`,
    cwd,
    signal,
    timeoutMs,
    host,
  );
  const names = new Set<string>();
  for (const line of run.stdout.split("\n")) {
    const m = FILTER_KEYS.exec(line.trim());
    if (m) names.add(m[1]!);
  }
  return [...names];
}

/**
 * Runs the line that `lineFor` writes for the platform's shell in `cwd` with a time limit.
 * Lines after the exit event are not used; an abort cancels the command.
 */
export async function runShellLine(
  lineFor: (platform: string) => string,
  cwd: string,
  signal: AbortSignal,
  timeoutMs: number,
  host: GitRunnerHost = hostGitRunner,
): Promise<ShellRunResult> {
  const platform = await platformName(host);
  const { program, args } = commandLineFor(platform, lineFor(platform));
  const out: string[] = [];
  const err: string[] = [];
  let exited = false;
  let resolveExit!: (code: number | null) => void;
  const exit = new Promise<number | null>((resolve) => (resolveExit = resolve));
  const onEvent = (event: ShellEvent) => {
    if (exited) return;
    if (event.type === "exit") {
      exited = true;
      resolveExit(typeof event.code === "number" ? event.code : null);
    } else if (event.line !== "") {
      (event.type === "stdout" ? out : err).push(event.line);
    }
  };
  let id: number;
  try {
    ({ id } = await host.exec({ program, args, cwd, timeoutMs }, onEvent));
  } catch (e) {
    return { ok: false, exitCode: null, stdout: "", stderr: "", error: e instanceof Error ? e.message : String(e) };
  }
  const cancel = () => void host.cancel(id).catch(() => {});
  if (signal.aborted) cancel();
  else signal.addEventListener("abort", cancel, { once: true });
  const exitCode = await exit;
  void host.cleanup(id).catch(() => {});
  return { ok: true, exitCode, stdout: out.join("\n"), stderr: err.join("\n") };
}
