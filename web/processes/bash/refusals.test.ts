// Commands the bash tool refuses before any question, in every permission mode, with every
// bash command trusted for good: the command never reaches the shell. Their harmless
// look-alikes run.
import { describe, expect, it } from "vitest";
import { createConversation } from "../../engine/conversation";
import type { ToolPipelineEvent } from "../../engine/engine_events";
import type { PermissionMode } from "../../engine/permission_types";
import {
  ApprovalQueue,
  createPermissionService,
  isReadOnlyTool,
  PermissionModeService,
  PermissionPolicy,
} from "../../engine/permissions";
import { collect, toolContext } from "../../engine/tests/helpers";
import type { ToolContext } from "../../engine/tool";
import { runToolStream } from "../../engine/tool_pipeline";
import type { WorkdirLocator } from "../../engine/workdir";
import type { ShellExecOptions } from "../../platform/shell";
import { createBashTool, type BashHost } from "./bash_tool";

const HOME = "/home/ada";
const DOCUMENTS = "/home/ada/文档";

function recordingHost(): { host: BashHost; runs: ShellExecOptions[] } {
  const runs: ShellExecOptions[] = [];
  const host: BashHost = {
    platform: () => Promise.resolve("linux"),
    exec(options, onEvent) {
      runs.push(options);
      setTimeout(() => onEvent({ type: "exit", code: 0, timeout: false, cancelled: false, totalLines: 0, totalBytes: 0 }), 0);
      return Promise.resolve({ id: 1 });
    },
    cancel: () => Promise.resolve(),
    cleanup: () => Promise.resolve(),
    resultsFolder: () => Promise.resolve("/r"),
    joinPath: (...parts) => Promise.resolve(parts.join("/")),
    exists: () => Promise.resolve(false),
    mkdirAll: () => Promise.resolve(),
    readText: () => Promise.resolve(""),
    protectedPlaces: () => Promise.resolve({ home: HOME, documents: DOCUMENTS }),
  };
  return { host, runs };
}

/**
 * One call in `mode` with every bash command trusted for good (a tool-wide grant, as an older
 * permissions.json holds it); a question it still asks (line breaks, redirections) is answered
 * "本次允许".
 */
async function runIn(mode: Exclude<PermissionMode, "plan">, command: string) {
  const { host, runs } = recordingHost();
  const locator = { ensureWorkdir: () => Promise.resolve("/work/conv") } as unknown as WorkdirLocator;
  const tool = createBashTool({ locator, host });
  const modes = new PermissionModeService(undefined);
  modes.setMode(mode);
  const file = JSON.stringify({ version: 2, rules: [], tools: { bash: "always" } });
  const policy = await PermissionPolicy.load({
    read: () => Promise.resolve(file),
    write: () => Promise.resolve(),
    keepBroken: () => Promise.resolve(),
  });
  const queue = new ApprovalQueue();
  const unsubscribe = queue.subscribe(() => {
    const item = queue.getSnapshot();
    if (item?.kind !== "approval") return;
    queue.complete(item.id);
    item.decide("once");
  });
  const permissionService = createPermissionService({ policy: () => Promise.resolve(policy), mode: modes, isReadOnly: isReadOnlyTool, queue });
  const conversation = createConversation({ id: "conv_1" });
  const ctx: ToolContext = toolContext({ conversationId: conversation.id });
  const events: ToolPipelineEvent[] = await collect(
    runToolStream({ id: "call_1", name: "bash", argumentsJson: "{}", parsed: { command } }, ctx, conversation, [tool], async () => {}, {
      maxToolResultChars: 50_000,
      permissionService,
    }),
  );
  unsubscribe();
  const done = events.at(-1) as Extract<ToolPipelineEvent, { type: "tool_result_done" }>;
  return { result: done.result, isError: done.isError, ran: runs.length > 0 };
}

const MODES = ["default", "auto", "acceptEdits", "bypass"] as const;
const REMOVE = (target: string) => `递归删除 ${target}（`;

// [command, a piece of the refusal]
const REFUSED: ReadonlyArray<readonly [string, string]> = [
  ["rm -rf /", REMOVE("/")],
  ["rm -rf /*", REMOVE("/*")],
  ["rm -fr //", REMOVE("//")],
  ["rm -r -f /.", REMOVE("/.")],
  ["rm --recursive --force /", REMOVE("/")],
  ["rm -rf --no-preserve-root /", REMOVE("/")],
  ['rm "-rf" /', REMOVE("/")],
  ["rm -rf ~", REMOVE("~")],
  ["rm -rf ~/", REMOVE("~/")],
  ["rm -rf ~/*", REMOVE("~/*")],
  ["rm -rf $HOME", REMOVE("$HOME")],
  ['rm -rf "${HOME}/"', REMOVE('"${HOME}/"')],
  ["rm -rf ~/Documents", REMOVE("~/Documents")],
  [`rm -rf ${HOME}`, REMOVE(HOME)],
  [`rm -rf ${DOCUMENTS}/*`, REMOVE(`${DOCUMENTS}/*`)],
  ["sudo rm -rf /", REMOVE("/")],
  ["/bin/rm -rf ~", REMOVE("~")],
  ["command rm -rf ~", REMOVE("~")],
  ["env A=1 nice -n 5 rm -rf /", REMOVE("/")],
  ["cd build && rm -rf ~", REMOVE("~")],
  ["ls; rm -Rf /", REMOVE("/")],
  [`rm -rf /${HOME}/文档`, REMOVE(`/${HOME}/文档`)],
  [`rm -rf ${HOME}/../ada`, REMOVE(`${HOME}/../ada`)],
  [`cd ${HOME} && rm -rf 文档/`, REMOVE("文档/")],
  [`setsid -w rm -rf ${DOCUMENTS}`, REMOVE(DOCUMENTS)],
  ["bash -c 'rm -rf ~/文档/../文档'", REMOVE("~/文档/../文档")],
  ["mkfs /dev/sdb1", "mkfs 会格式化磁盘分区"],
  ["mkfs.ext4 /dev/sdb1", "mkfs.ext4 会格式化磁盘分区"],
  ["sudo /sbin/mkfs.vfat -F 32 /dev/sdc", "mkfs.vfat 会格式化磁盘分区"],
  ["dd if=/dev/zero of=/dev/sda bs=1M", "dd 写入设备 /dev/sda"],
  ["sudo dd if=disk.img of=/dev/nvme0n1", "dd 写入设备 /dev/nvme0n1"],
  [":(){ :|:& };:", "fork 炸弹"],
  ["bomb() { bomb | bomb & }; bomb", "fork 炸弹"],
  ["function f { f & f; }; f", "fork 炸弹"],
  ["exec -a x rm -rf ~", REMOVE("~")],
  ["IFS=: read a b", "给 IFS 赋值"],
  ["IFS=/ cmd", "给 IFS 赋值"],
  ["IFS=x; echo a", "给 IFS 赋值"],
  ["export IFS=,", "给 IFS 赋值"],
  // Substitution that bash evaluates in an arithmetic context although it stands in quotes.
  ["let 'x=a[$(touch f)]'", "arithmetic context (let)"],
  ["declare -i n='a[$(touch f)]'", "arithmetic context (declare)"],
  ["[[ 1 -eq 'a[$(touch f)]' ]]", "arithmetic context ([[)"],
  ["printf -v 'a[$(touch f)]' x", "arithmetic context (printf)"],
  ["test -v 'a[$(touch f)]'", "arithmetic context (test)"],
  ["let 'x=a[`touch f`]'", "arithmetic context (let)"],
  ["x='a[$(touch f)]'; (( x ))", "arithmetic context ((()"],
  ["x='a[<(touch f)]'; let y=x", "arithmetic context (let)"],
  // A heredoc substitution whose output bash runs as a command.
  ["$(cat <<'EOF'\ntouch f\nEOF\n)", "Command contains $() command substitution"],
  ["X=1 $(cat <<'EOF'\ntouch f\nEOF\n)", "Command contains $() command substitution"],
  ["\"$(cat <<'EOF'\ntouch f\nEOF\n)\"", "Command contains $() command substitution"],
  ["sh -c \"$(cat <<'EOF'\ntouch f\nEOF\n)\"", "Command contains $() command substitution"],
  ["eval \"$(cat <<'EOF'\ntouch f\nEOF\n)\"", "Command contains $() command substitution"],
];

const RUN: readonly string[] = [
  "rm -rf ./build",
  "rm -rf build/ dist/",
  "rm -rf ~/project/build",
  'rm -rf "~"',
  "rm -rf '$HOME'",
  "rm ~/notes.txt",
  "rm -f /tmp/x",
  `rm -rf ${DOCUMENTS}/old`,
  "dd if=a of=b",
  "dd if=/dev/zero of=/dev/null count=1",
  "dd if=/dev/urandom of=key.bin bs=32 count=1",
  "echo ':(){ :|:& };:'",
  "f() { ls | wc -l & }",
  'walk() { ls "$1" | sort & }',
  "echo mkfs",
  "grep -r IFS src",
  "let x=1+2",
  "printf '%s\\n' a b",
  "git commit -m \"$(cat <<'EOF'\nFix the parser\nEOF\n)\"",
  "cat <<'EOF'\nrm -rf /\nEOF",
];

describe("commands refused in every permission mode", () => {
  it.each(REFUSED)("%j", async (command, piece) => {
    for (const mode of MODES) {
      const outcome = await runIn(mode, command);
      expect(outcome.ran, mode).toBe(false);
      expect(outcome.isError, mode).toBe(true);
      expect(outcome.result, mode).toMatch(/^权限被拒:/);
      expect(outcome.result, mode).toContain(piece);
    }
  });

  it.each(RUN)("%j runs", async (command) => {
    for (const mode of ["default", "bypass"] as const) {
      const outcome = await runIn(mode, command);
      expect(outcome.result, mode).not.toMatch(/^权限被拒/);
      expect(outcome.ran, mode).toBe(true);
    }
  });
});
