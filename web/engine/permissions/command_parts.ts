// The simple commands of a shell command text as the permission rules judge them: each
// part as written (what allow rules match), its words without quotes, and the command as
// the shell runs it (the base name of the command word past assignments and launchers,
// git's global options left out). The text is read by the shell reader; whatever it
// cannot follow marks the split unreliable.
import { commandWords, readShell, type ShellPart } from "../shell";

export interface CommandPart {
  /** The part as written, trimmed: what allow rules match. */
  text: string;
  /** Its words with quotes removed; redirections and their targets are left out. */
  words: string[];
  /** The command as the shell runs it; empty for a part that runs none. */
  resolved: string;
  /** Runs nothing that a rule needs to allow: `cat` printing a heredoc. */
  inert?: true;
  /** The part as the reader gave it. */
  read: ShellPart;
}

export interface CommandSplit {
  parts: CommandPart[];
  /** Why the text cannot be split reliably; absent when it can. */
  unreliable?: string;
}

function partOf(read: ShellPart): CommandPart {
  const words = read.words.map((w) => w.value);
  const resolved = read.command === null ? "" : read.command === undefined ? words.join(" ") : commandWords(read.command).join(" ");
  return { text: read.text, words, resolved, ...(read.inert ? { inert: true as const } : {}), read };
}

/** The simple commands of a shell command text (see the file comment). */
export function splitCommand(command: string): CommandSplit {
  const read = readShell(command);
  return { parts: read.parts.map(partOf), ...(read.unreliable !== undefined ? { unreliable: read.unreliable } : {}) };
}
