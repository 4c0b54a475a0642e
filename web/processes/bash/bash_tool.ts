// `bash`: runs one shell command in the conversation's working folder through the host.
// Every output line goes to a per-call file (or, without one, into a bounded buffer); the
// result is built from it after the process has ended and the file history has picked up
// what the command changed. Shapes that hide what a command does are refused before any
// question is asked.
import { z } from "zod";
import type { PermissionCheck, Tool, ToolContext, ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import {
  formatCharCount,
  previewOf,
  TOOL_RESULTS_DIR,
  toolResultFileName,
} from "../../engine/compaction/tool_result_storage";
import { fs, os, path, shell } from "../../platform";
import type { ShellEvent } from "../../platform/shell";
import { runnerFiles } from "../../engine/permissions/command_rules";
import { checkBashSafety, type ProtectedPlaces } from "../safety";
import { BASH_DESCRIPTION } from "./description";
import { commandLineFor } from "../command_line";

export const DEFAULT_TIMEOUT_MS = 120_000;
export const MAX_TIMEOUT_MS = 600_000;
export const MAX_RESULT_CHARS = 50_000;
/** Output kept in memory when there is no output file. */
export const IN_MEMORY_OUTPUT_LIMIT = 50_000;
/**
 * How much of the output file is read back. A file up to this size is read whole; a larger
 * one holds more than MAX_RESULT_CHARS characters for certain (a character takes at most
 * three bytes per UTF-16 unit), so only its start is needed for the preview.
 */
export const OUTPUT_HEAD_BYTES = 200_000;

/**
 * Added to the environment of every command: git takes a folder for a repository only
 * through a `.git` inside it, so a repository layout written at the working folder's root
 * (a `HEAD`, a `config` naming an fsmonitor program …) is not one. The settings are git's
 * command-line configuration, which a repository's own files cannot change.
 */
export const COMMAND_ENVIRONMENT: Readonly<Record<string, string>> = {
  GIT_CONFIG_COUNT: "1",
  GIT_CONFIG_KEY_0: "safe.bareRepository",
  GIT_CONFIG_VALUE_0: "explicit",
};

/** The text of a call's command that is judged and run: trimmed. */
const commandOf = (input: Record<string, unknown>) => (typeof input.command === "string" ? input.command.trim() : "");

type ExitEvent = Extract<ShellEvent, { type: "exit" }>;

/** The host's side of the tool; tests hand in their own. */
export interface BashHost {
  platform(): Promise<string>;
  exec: typeof shell.shellExec;
  cancel(id: number): Promise<void>;
  cleanup(id: number): Promise<void>;
  /** The folder of a conversation's persisted tool results. */
  resultsFolder(conversationId: string): Promise<string>;
  joinPath(...parts: string[]): Promise<string>;
  exists(p: string): Promise<boolean>;
  mkdirAll(p: string): Promise<void>;
  readText(p: string): Promise<string>;
  /** At most `maxBytes` bytes from the start of a file and the file's size in bytes. */
  readHead?(p: string, maxBytes: number): Promise<{ text: string; size: number }>;
  /** The user's home and documents folders, which no command may remove. */
  protectedPlaces?(): Promise<ProtectedPlaces>;
}

/** What the file history offers after a command: how many changed files it found since `since`. */
export type BashChangeScan = (conversationId: string, workdir: string, since: number) => Promise<number>;

export interface BashToolOptions {
  locator: WorkdirLocator;
  /** The conversation's file history; without one nothing is picked up. */
  scanChanges?: BashChangeScan;
  host?: BashHost;
}

export const hostBashHost: BashHost = {
  platform: () => os.platform(),
  exec: shell.shellExec,
  cancel: shell.shellCancel,
  cleanup: shell.shellCleanup,
  // The conversation's folder of persisted tool results, so read_tool_result reaches the file.
  async resultsFolder(conversationId) {
    return path.join(await path.documentDir(), ...TOOL_RESULTS_DIR, toolResultFileName(conversationId));
  },
  joinPath: (...parts) => path.join(...parts),
  exists: (p) => fs.exists(p),
  mkdirAll: (p) => fs.mkdir(p, { recursive: true }),
  readText: (p) => fs.readTextFile(p),
  readHead: (p, maxBytes) => fs.readTextFileHead(p, maxBytes),
  async protectedPlaces() {
    const [home, documents] = await Promise.all([path.homeDir(), path.documentDir()]);
    return { home, documents };
  },
};

const inputSchema = z.object({
  command: z.string().min(1).describe("完整 Shell 命令（跨平台请按 PowerShell 或 bash 语法写）"),
  timeoutMs: z
    .number()
    .int()
    .min(1000)
    .max(MAX_TIMEOUT_MS)
    .optional()
    .describe("超时毫秒，默认 120000（2min），最大 600000（10min）"),
  description: z.string().max(50).optional().describe("一句话说明命令目的（UI 显示，5-10 字内）"),
});

export function exitTag(exit: ExitEvent, timeoutMs: number): string {
  if (exit.cancelled) return "[用户中断]";
  if (exit.timeout) return `[超时 ${timeoutMs}ms,进程已 kill]`;
  return `[exit ${exit.code ?? "?"}]`;
}

/**
 * A time-out, a cancel and a non-zero code are errors; so is a process that ended without
 * a code for any other reason (a signal killed it).
 */
export function exitIsError(exit: ExitEvent): boolean {
  return exit.timeout || exit.cancelled || exit.code !== 0;
}

/** What the command wrote, when the output file stopped at its cap. */
export interface CutOutput {
  bytes: number;
  lines: number;
}

/** The line of a large output that names its file. */
function persistedLine(fileLength: number, totalLines: number, filePath: string, cut?: CutOutput): string {
  if (!cut) return `输出过大(${formatCharCount(fileLength)} / ${totalLines} 行),完整内容已落盘:${filePath}`;
  return `输出过大,已在落盘上限处截断:命令共输出 ${cut.bytes} 字节 / ${cut.lines} 行,落盘文件只保存了前 ${formatCharCount(fileLength)} / ${totalLines} 行(含截断标记),之后的输出未保存:${filePath}`;
}

/**
 * The result from the output file's text, or from its start when `fileLength` (the whole
 * file's length) says there is more. `cut`: the file stopped at its cap.
 */
export function resultFromFile(
  text: string,
  filePath: string,
  totalLines: number,
  tag: string,
  fileLength: number = text.length,
  cutOutput?: CutOutput,
): string {
  if (fileLength === 0) return ["", tag].join("\n");
  if (fileLength <= MAX_RESULT_CHARS) return ["[stdout]", text.trimEnd(), "", tag].join("\n");
  // The preview ends at the last line end at or before 4000 when it lies past 2000, else at 4000.
  const cut = previewOf(text).preview.length;
  return [
    "[stdout]",
    text.slice(0, cut),
    "",
    "<persisted-output>",
    persistedLine(fileLength, totalLines, filePath, cutOutput),
    `若以下预览不足以回答问题,**主动调 read_tool_result(filepath, offset?, length?)** 按需读取后续片段(已展示前 ${cut} 字符,后续从 offset=${cut} 起)。`,
    "</persisted-output>",
    "",
    tag,
  ].join("\n");
}

/** The SHA-256 of a text, in hex. */
async function digestOf(text: string): Promise<string> {
  const bytes = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

class MemoryOutput {
  readonly stdout: string[] = [];
  readonly stderr: string[] = [];
  private count = 0;
  truncated = false;

  add(stream: "stdout" | "stderr", line: string): void {
    if (this.truncated) return;
    if (this.count >= IN_MEMORY_OUTPUT_LIMIT) {
      this.truncated = true;
      return;
    }
    (stream === "stdout" ? this.stdout : this.stderr).push(line);
    this.count += line.length + 1;
    if (this.count >= IN_MEMORY_OUTPUT_LIMIT) this.truncated = true;
  }

  text(tag: string): string {
    const parts: string[] = [];
    if (this.stdout.length > 0) parts.push("[stdout]", this.stdout.join("\n"));
    if (this.stderr.length > 0) {
      if (parts.length > 0) parts.push("");
      parts.push("[stderr]", this.stderr.join("\n"));
    }
    if (this.truncated) parts.push("", `[已截断:输出超过 ${IN_MEMORY_OUTPUT_LIMIT} 字符 + 落盘文件不可用(降级模式)]`);
    parts.push("", tag);
    return parts.join("\n");
  }
}

export function createBashTool(options: BashToolOptions): Tool & { readonly locator: WorkdirLocator } {
  const host = options.host ?? hostBashHost;
  const { locator } = options;

  async function* call(input: Record<string, unknown>, ctx: ToolContext): AsyncGenerator<ToolEvent> {
    const command = commandOf(input);
    if (command === "") {
      yield { type: "final", content: "command 不能为空", isError: true };
      return;
    }
    const run = await prepareRun(host, locator, input, command, ctx);
    const started = await startProcess(host, run);
    if ("failure" in started) {
      yield { type: "final", content: "Shell spawn 失败:" + started.failure, isError: true };
      return;
    }
    yield { type: "progress", data: runningProgress(run, input) };
    const exit = await waitForExit(host, started, ctx.signal);
    await pickUpChanges(options.scanChanges, ctx.conversationId, run);
    const tag = exitTag(exit, run.timeoutMs);
    yield { type: "final", content: await resultOf(host, run.outputFile, exit, tag, started.memory), isError: exitIsError(exit) };
  }

  return {
    name: "bash",
    description: BASH_DESCRIPTION,
    inputSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: MAX_RESULT_CHARS,
    locator,
    requiresApproval: () => Promise.resolve(true),
    checkPermissions: (input, ctx) => checkBashPermissions(host, locator, commandOf(input), ctx),
    getRuleMatchContent(input) {
      if (typeof input.command !== "string") return undefined;
      const trimmed = input.command.trim();
      return trimmed === "" ? undefined : trimmed;
    },
    call,
  };
}

/** A command about to run: where, how long at most, the process's program and arguments, and its output file. */
interface BashRun {
  command: string;
  timeoutMs: number;
  cwd: string;
  /** Just before the run: the file history picks up what changed since. */
  startMark: number;
  outputFile: string | undefined;
  program: string;
  args: string[];
}

async function prepareRun(host: BashHost, locator: WorkdirLocator, input: Record<string, unknown>, command: string, ctx: ToolContext): Promise<BashRun> {
  const requested = typeof input.timeoutMs === "number" && input.timeoutMs > 0 ? input.timeoutMs : DEFAULT_TIMEOUT_MS;
  const timeoutMs = Math.min(requested, MAX_TIMEOUT_MS);
  const cwd = await locator.ensureWorkdir(ctx.conversationId);
  const startMark = Date.now() - 1;
  const outputFile = await outputFileFor(host, ctx);
  let platformName: string;
  try {
    platformName = await host.platform();
  } catch {
    platformName = "linux";
  }
  const { program, args } = commandLineFor(platformName, command);
  return { command, timeoutMs, cwd, startMark, outputFile, program, args };
}

/** The call's output file among the conversation's tool results; none without a call id or a usable folder. */
async function outputFileFor(host: BashHost, ctx: ToolContext): Promise<string | undefined> {
  if (!ctx.toolUseId) return undefined;
  try {
    const folder = await host.resultsFolder(ctx.conversationId);
    if (!(await host.exists(folder))) await host.mkdirAll(folder);
    return await host.joinPath(folder, `${toolResultFileName(ctx.toolUseId)}.bash.output`);
  } catch (err) {
    console.warn("[bash-tool] 落盘目录准备失败,降级到无落盘模式:", err);
    return undefined;
  }
}

interface StartedProcess {
  id: number;
  exited: Promise<ExitEvent>;
  /** The output lines, kept only when there is no output file. */
  memory: MemoryOutput;
}

/** Starts the process; answers the host's reason when it could not. */
async function startProcess(host: BashHost, run: BashRun): Promise<StartedProcess | { failure: string }> {
  const { program, args, cwd, timeoutMs, outputFile } = run;
  const memory = new MemoryOutput();
  let resolveExit!: (exit: ExitEvent) => void;
  const exited = new Promise<ExitEvent>((resolve) => (resolveExit = resolve));
  const onEvent = (event: ShellEvent) => {
    if (event.type === "exit") resolveExit(event);
    else if (!outputFile) memory.add(event.type, event.line);
  };
  try {
    const { id } = await host.exec(
      // The result comes from the file: its lines may come batched.
      { program, args, cwd, env: { ...COMMAND_ENVIRONMENT }, timeoutMs, ...(outputFile ? { outputFilePath: outputFile, batchLines: true } : {}) },
      onEvent,
    );
    return { id, exited, memory };
  } catch (err) {
    return { failure: typeof err === "string" ? err : err instanceof Error ? err.message : String(err) };
  }
}

function runningProgress(run: BashRun, input: Record<string, unknown>): Record<string, unknown> {
  const { program, cwd, command } = run;
  return { phase: "running", program, cwd, command, ...(typeof input.description === "string" ? { description: input.description } : {}) };
}

/** Waits for the process to end, stopping it when the turn stops meanwhile; then lets the host forget it. */
async function waitForExit(host: BashHost, started: StartedProcess, signal: AbortSignal): Promise<ExitEvent> {
  const { id } = started;
  const cancel = () => void host.cancel(id).catch(() => {});
  if (signal.aborted) cancel();
  else signal.addEventListener("abort", cancel, { once: true });

  const exit = await started.exited;
  // A stop of the turn after this point has no process of this call to stop.
  signal.removeEventListener("abort", cancel);
  void host.cleanup(id).catch(() => {});
  return exit;
}

/** Lets the file history pick up what the command changed; its failure only goes to the log. */
async function pickUpChanges(scanChanges: BashChangeScan | undefined, conversationId: string, run: BashRun): Promise<void> {
  if (!scanChanges) return;
  try {
    const n = await scanChanges(conversationId, run.cwd, run.startMark);
    if (n > 0) console.info(`[file-history] bash post-hook tracked ${n} 个改动文件`);
  } catch (err) {
    console.warn("[file-history] bash post-hook 失败,跳过:", err);
  }
}

/** The result's text: from the output file when there is one, else from the lines kept in memory. */
async function resultOf(host: BashHost, outputFile: string | undefined, exit: ExitEvent, tag: string, memory: MemoryOutput): Promise<string> {
  if (!outputFile || !(await fileExists(host, outputFile))) return memory.text(tag);
  try {
    return await resultFromOutputFile(host, outputFile, exit, tag);
  } catch (err) {
    const reason = err instanceof Error ? err.message : String(err);
    return [`[落盘文件读取失败:${outputFile}]`, `原因:${reason}`, "", tag].join("\n");
  }
}

// Only the start of a large file is read: its preview and its size are all the result needs.
async function resultFromOutputFile(host: BashHost, file: string, exit: ExitEvent, tag: string): Promise<string> {
  const cut = exit.outputCut ? { bytes: exit.outputBytes ?? exit.totalBytes, lines: exit.outputLines ?? exit.totalLines } : undefined;
  if (!host.readHead) {
    const text = await host.readText(file);
    return resultFromFile(text, file, exit.totalLines, tag, text.length, cut);
  }
  const head = await host.readHead(file, OUTPUT_HEAD_BYTES);
  const length = head.size <= OUTPUT_HEAD_BYTES ? head.text.length : head.size;
  return resultFromFile(head.text, file, exit.totalLines, tag, length, cut);
}

async function fileExists(host: BashHost, p: string): Promise<boolean> {
  try {
    return await host.exists(p);
  } catch {
    return false;
  }
}

/**
 * Refuses what the safety check refuses (in every mode), asks on a soft finding (line breaks,
 * redirections) whatever the rules say, and hands the rules the digests of the files the
 * command's script runners read. The text judged is the text run.
 */
async function checkBashPermissions(host: BashHost, locator: WorkdirLocator, command: string, ctx: ToolContext): Promise<PermissionCheck> {
  if (command === "") return { allowed: true };
  const verdict = checkBashSafety(command, await placesFor(host, locator, ctx));
  if (verdict.behavior === "refuse") return { allowed: false, denyReason: verdict.message || "命令命中危险模式被拒绝" };
  let watched: Record<string, string> | undefined;
  try {
    watched = await watchedFiles(host, locator, command, ctx);
  } catch (err) {
    // Unreadable: the grant is judged as if the files were gone, so it asks again.
    console.warn("[bash-tool] 读取脚本文件失败:", err);
    watched = Object.fromEntries(runnerFiles(command).map((name) => [name, "?"]));
  }
  if (verdict.behavior === "ask") return { allowed: true, askReason: verdict.message, ...(watched ? { watchedFiles: watched } : {}) };
  return { allowed: true, ...(watched ? { watchedFiles: watched } : {}) };
}

/** The protected folders and the working folder the command starts in; what cannot be had is left out. */
async function placesFor(host: BashHost, locator: WorkdirLocator, ctx: ToolContext): Promise<ProtectedPlaces> {
  let places: ProtectedPlaces = {};
  try {
    places = (await host.protectedPlaces?.()) ?? {};
  } catch {
    // Without the folders' paths, `~` and `$HOME` are still recognised.
  }
  try {
    return { ...places, cwd: await locator.ensureWorkdir(ctx.conversationId) };
  } catch {
    return places;
  }
}

/**
 * The digests of the files the command's script runners read in the working folder, so a
 * grant on `npm test` asks again once package.json changed; "" for a missing file.
 */
async function watchedFiles(host: BashHost, locator: WorkdirLocator, command: string, ctx: ToolContext): Promise<Record<string, string> | undefined> {
  const names = runnerFiles(command);
  if (names.length === 0) return undefined;
  const cwd = await locator.ensureWorkdir(ctx.conversationId);
  const out: Record<string, string> = {};
  for (const name of names) {
    const file = await host.joinPath(cwd, name);
    out[name] = (await fileExists(host, file)) ? await digestOf(await host.readText(file)) : "";
  }
  return out;
}
