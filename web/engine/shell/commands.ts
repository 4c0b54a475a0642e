// What a simple command runs: past its leading assignments and the launchers that
// start another command (`sudo`, `env`, `setsid`, `taskset -c 0`, `flock f` …, as the
// table of programs describes them), the command word's base name and its arguments;
// and the lists of the contexts where bash evaluates text later.
import { GIT_VALUE_OPTIONS, launcherOf } from "./programs";
import { assignmentOf, baseName, type Word } from "./words";

/** Builtins that evaluate their arguments (or the variables they name) as arithmetic, subscripts included. */
export const ARITHMETIC_BUILTINS: ReadonlySet<string> = new Set([
  "let",
  "declare",
  "typeset",
  "local",
  "readonly",
  "export",
  "printf",
  "test",
  "[",
  "[[",
  "read",
  "readarray",
  "mapfile",
  "unset",
  "wait",
  "getopts",
]);

/** Builtins whose `NAME=value` arguments assign variables. */
export const DECLARING: ReadonlySet<string> = new Set(["export", "declare", "typeset", "local", "readonly"]);

/** Variables whose value bash expands again later (prompts, the trace prefix, start-up files). */
export const EXPANDED_LATER: ReadonlySet<string> = new Set(["PS0", "PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "BASH_ENV", "ENV"]);

export interface ResolvedCommand {
  /** The base name of the command word. */
  name: string;
  args: Word[];
  /** The leading assignments and those given to the launchers (`env A=1`). */
  assignments: Word[];
  /** The launchers passed over, outermost first. */
  launchers: string[];
  /** For `env -S` and `flock … -c`: the launcher stopped at an option that carries a command of its own. */
  carrier?: true;
}

const SPLIT_STRING = /^(?:-S|--split-string)/;

/**
 * The command a simple command runs; null when it runs none (only assignments),
 * undefined when its command word is not literal.
 */
export function resolveCommand(words: readonly Word[]): ResolvedCommand | null | undefined {
  const assignments: Word[] = [];
  const launchers: string[] = [];
  let i = 0;
  for (let guard = 0; guard < 16; guard++) {
    while (i < words.length && assignmentOf(words[i]!) !== null) assignments.push(words[i++]!);
    if (i >= words.length) return launchers.length === 0 ? null : undefined;
    const word = words[i]!;
    if (word.dynamic) return undefined;
    const name = baseName(word.value);
    const launcher = launcherOf(name);
    if (!launcher) return { name, args: words.slice(i + 1), assignments, launchers };
    launchers.push(name);
    i++;
    for (; i < words.length; i++) {
      const w = words[i]!;
      // `command -v rm` only looks `rm` up.
      if (launcher.queries?.includes(w.value)) return { name, args: words.slice(i), assignments, launchers: launchers.slice(0, -1) };
      if (w.value === "--") {
        i++;
        break;
      }
      if (launcher.assignments && assignmentOf(w) !== null) {
        assignments.push(w);
        continue;
      }
      if (!w.value.startsWith("-") || w.value === "-") break;
      if (name === "env" && SPLIT_STRING.test(w.value)) return { name, args: words.slice(i), assignments, launchers: launchers.slice(0, -1), carrier: true };
      if (launcher.values?.includes(w.value)) i++;
    }
    i += launcher.operands ?? 0;
    if (name === "flock" && (words[i]?.value === "-c" || words[i]?.value === "--command")) {
      return { name, args: words.slice(i), assignments, launchers: launchers.slice(0, -1), carrier: true };
    }
    // `xargs` alone runs `echo`; any other launcher alone is the command.
    if (i >= words.length) return { name: name === "xargs" ? "echo" : name, args: [], assignments, launchers: launchers.slice(0, -1) };
  }
  return undefined;
}

/** git's global options (`-C dir`, `-c k=v`, `--no-pager` …) and the words from the subcommand on. */
export function gitGlobalOptions(args: readonly Word[]): { globals: Word[]; rest: Word[] } {
  let i = 0;
  while (i < args.length && args[i]!.value.startsWith("-") && args[i]!.value !== "--") {
    i += GIT_VALUE_OPTIONS.has(args[i]!.value) ? 2 : 1;
  }
  if (args[i]?.value === "--") i++;
  const at = Math.min(i, args.length);
  return { globals: args.slice(0, at), rest: args.slice(at) };
}

/** The `-c` settings among git's global options, as `key=value` texts. */
export function gitSettings(globals: readonly Word[]): string[] {
  const out: string[] = [];
  for (let i = 0; i < globals.length; i++) {
    const v = globals[i]!.value;
    if (v === "-c" && globals[i + 1]) out.push(globals[++i]!.value);
    else if (v === "--config-env" && globals[i + 1]) out.push(globals[++i]!.value);
    else if (v.startsWith("--config-env=")) out.push(v.slice("--config-env=".length));
  }
  return out;
}

/** The words of the resolved command as the rules read them: git's global options left out. */
export function commandWords(command: ResolvedCommand): string[] {
  const args = command.name === "git" ? gitGlobalOptions(command.args).rest : command.args;
  return [command.name, ...args.map((w) => w.value)];
}

/**
 * The value of a short option (`-c` also inside a cluster like `-qc`) or a long one
 * (`--command x`, `--command=x`) before the first operand; undefined when absent.
 */
export function optionValue(args: readonly Word[], short: string, long?: string): { value: Word | string; at: number } | undefined {
  for (let i = 0; i < args.length; i++) {
    const v = args[i]!.value;
    if (v === "--") return undefined;
    if (long !== undefined && v.startsWith(long + "=")) return { value: v.slice(long.length + 1), at: i };
    if (long !== undefined && v === long) return args[i + 1] ? { value: args[i + 1]!, at: i + 1 } : undefined;
    if (!v.startsWith("-") || v.startsWith("--") || v === "-") continue;
    const at = v.indexOf(short, 1);
    if (at < 0) continue;
    if (at < v.length - 1) return { value: v.slice(at + 1), at: i };
    return args[i + 1] ? { value: args[i + 1]!, at: i + 1 } : undefined;
  }
  return undefined;
}
