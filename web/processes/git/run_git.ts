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
 * Settings that keep git from starting any program a repository's configuration names:
 * the file-system monitor, hooks, the pager, an external diff, signature checks and the
 * clean, smudge and process commands of the filter drivers in `filterDrivers` (a driver's
 * name may hold any character, "=" included: the settings reach git as key and value
 * apart). A repository is only used when named explicitly, never a bare one found by
 * looking around. File names outside ASCII come out as they are.
 */
export function guardSettings(filterDrivers: readonly string[] = []): Array<readonly [string, string]> {
  const settings: Array<readonly [string, string]> = [
    ["core.quotePath", "false"],
    ["core.fsmonitor", "false"],
    ["core.hooksPath", "/dev/null"],
    ["core.pager", "cat"],
    ["diff.external", ""],
    ["log.showSignature", "false"],
    ["status.submoduleSummary", "false"],
    ["safe.bareRepository", "explicit"],
  ];
  for (const driver of filterDrivers) {
    for (const key of ["clean", "smudge", "process"]) settings.push([`filter.${driver}.${key}`, ""]);
    settings.push([`filter.${driver}.required`, "false"]);
  }
  return settings;
}

/**
 * The environment of a git tool's git: the repository at `<workdir>/.git` and the working
 * folder itself (whatever a planted `core.worktree` or bare layout says), and the guard
 * settings as `GIT_CONFIG_KEY_n` / `GIT_CONFIG_VALUE_n`, which also reach the git started
 * inside each submodule.
 */
export function gitEnvironment(platform: string, workdir: string, filterDrivers: readonly string[] = []): Record<string, string> {
  const separator = platform === "windows" ? "\\" : "/";
  const trimmed = workdir.length > 1 ? workdir.replace(/[\\/]+$/, "") : workdir;
  const env: Record<string, string> = { GIT_DIR: `${trimmed}${separator}.git`, GIT_WORK_TREE: trimmed };
  const settings = guardSettings(filterDrivers);
  env.GIT_CONFIG_COUNT = String(settings.length);
  settings.forEach(([key, value], i) => {
    env[`GIT_CONFIG_KEY_${i}`] = key;
    env[`GIT_CONFIG_VALUE_${i}`] = value;
  });
  return env;
}

const FILTER_KEYS = /^filter\.(.+)\.(?:clean|smudge|process)$/;
const quotePattern = (platform: string, pattern: string) => (platform === "windows" ? `'${pattern}'` : quote([pattern]));

/** The names of the filter drivers that the configuration of the repository at `<workdir>/.git` defines a command for. */
export async function filterDriversIn(
  workdir: string,
  signal: AbortSignal,
  timeoutMs: number,
  host: GitRunnerHost = hostGitRunner,
): Promise<string[]> {
  const pattern = "^filter\\..*\\.(clean|smudge|process)$";
  const names = new Set<string>();
  const collect = (stdout: string) => {
    for (const line of stdout.split("\n")) {
      const m = FILTER_KEYS.exec(line.trim());
      if (m) names.add(m[1]!);
    }
  };
  const run = await runGit((platform) => `git config --name-only --get-regexp ${quotePattern(platform, pattern)}`, workdir, [], signal, timeoutMs, host);
  collect(run.stdout);
  // Each submodule's own configuration names drivers of its own, which `git status` would run there.
  const modules = await runGit(
    (platform) => (platform === "windows" ? "git ls-files --stage" : "git ls-files --stage | grep '^160000 '"),
    workdir,
    [],
    signal,
    timeoutMs,
    host,
  );
  for (const line of modules.stdout.split("\n")) {
    const m = /^160000 [0-9a-f]+ \d+\t(.+)$/.exec(line);
    if (!m) continue;
    const sub = await runShellLine(
      (platform) => `git config --name-only --get-regexp ${quotePattern(platform, pattern)}`,
      `${workdir}/${m[1]!}`,
      signal,
      timeoutMs,
      host,
      guardEnvironment([]),
    );
    collect(sub.stdout);
  }
  return [...names];
}

/** The guard settings alone, for git run in a folder that names its own repository (a submodule). */
function guardEnvironment(filterDrivers: readonly string[]): Record<string, string> {
  const env = gitEnvironment("linux", "/", filterDrivers);
  delete env.GIT_DIR;
  delete env.GIT_WORK_TREE;
  return env;
}

/** Runs a git line of the git tools on the repository at `<workdir>/.git` with the guard settings. */
export async function runGit(
  lineFor: (platform: string) => string,
  workdir: string,
  filterDrivers: readonly string[],
  signal: AbortSignal,
  timeoutMs: number,
  host: GitRunnerHost = hostGitRunner,
): Promise<ShellRunResult> {
  const platform = await platformName(host);
  return runShellLine(lineFor, workdir, signal, timeoutMs, host, gitEnvironment(platform, workdir, filterDrivers));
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
  env?: Record<string, string>,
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
    ({ id } = await host.exec({ program, args, cwd, timeoutMs, ...(env ? { env } : {}) }, onEvent));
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
