// Standing instructions for the agent: the nearest "KELVRO.md" or "AGENTS.md" in
// the working folder or one of the three folders above it, read with a size
// limit. Nothing is cached, so an edited file counts from the next turn on.
import { fs } from "../platform";

/** File names in order of preference within one folder. */
export const PROJECT_INSTRUCTION_FILES = ["KELVRO.md", "AGENTS.md"] as const;
/** The working folder and at most this many folders above it. */
export const PROJECT_INSTRUCTION_PARENTS = 3;
export const PROJECT_INSTRUCTION_MAX_BYTES = 25000;
export const PROJECT_INSTRUCTION_MAX_LINES = 300;
export const PROJECT_INSTRUCTION_TRUNCATED_NOTE = "[KELVRO.md 已截断:超过 25000 字节或 300 行]";

export interface ProjectInstructions {
  /** The file's absolute path. */
  path: string;
  /** The text, possibly cut and marked. */
  content: string;
  truncated: boolean;
}

const encoder = new TextEncoder();

const byteLength = (text: string): number => encoder.encode(text).length;

/** The longest start of the text whose UTF-8 form fits in `max` bytes, cut between characters. */
function prefixWithinBytes(text: string, max: number): string {
  const { read } = encoder.encodeInto(text, new Uint8Array(max));
  return text.slice(0, read);
}

/** The text within the limits, with the note appended when it had to be cut. */
export function limitInstructions(text: string): { content: string; truncated: boolean } {
  const lines = text.split("\n");
  let kept: string;
  if (byteLength(text) > PROJECT_INSTRUCTION_MAX_BYTES) {
    kept = lines.slice(0, PROJECT_INSTRUCTION_MAX_LINES).join("\n");
    if (byteLength(kept) > PROJECT_INSTRUCTION_MAX_BYTES) {
      kept = prefixWithinBytes(text, PROJECT_INSTRUCTION_MAX_BYTES);
      const lastBreak = kept.lastIndexOf("\n");
      if (lastBreak > 0) kept = kept.slice(0, lastBreak);
    }
  } else if (lines.length > PROJECT_INSTRUCTION_MAX_LINES) {
    kept = lines.slice(0, PROJECT_INSTRUCTION_MAX_LINES).join("\n");
  } else {
    return { content: text, truncated: false };
  }
  return { content: `${kept}\n\n${PROJECT_INSTRUCTION_TRUNCATED_NOTE}`, truncated: true };
}

/**
 * The nearest project instructions from the working folder up, or none, found and
 * read in one host call. Above a user-chosen working folder the host lets these
 * files be read and nothing else; a refusal (a link that leads elsewhere, say)
 * counts as "not found".
 */
export async function loadProjectInstructions(workdir: string): Promise<ProjectInstructions | null> {
  const found = await fs.findNearestTextFile(workdir, PROJECT_INSTRUCTION_FILES, PROJECT_INSTRUCTION_PARENTS);
  return found ? { path: found.path, ...limitInstructions(found.contents) } : null;
}
