// Bounds on what a skill or agent definition file may put into every prompt. The
// system prompt lists each definition's description, trigger and names on every
// model request, so one oversized file would make every request of every
// conversation as large as itself. A file above the size bound is skipped with
// its reason; the listed fields are cut to their bounds.
import { fs } from "../../platform";

/** A definition file larger than this is not read (install_skill bodies stay below 50 KB). */
export const MAX_DEFINITION_FILE_BYTES = 1024 * 1024;
/** The longest `description` or `when_to_use` kept; the rest is cut off. */
export const MAX_DEFINITION_TEXT_CHARS = 1000;
/** The most `arguments` or tool names kept of one list, and the longest item. */
export const MAX_DEFINITION_LIST_ITEMS = 50;
export const MAX_DEFINITION_ITEM_CHARS = 100;

/**
 * What the system prompt lists of one source's definitions (built in, plugins, the user's
 * files): at most this many, and at most this many characters of their listed fields
 * together. The rest are left out of the listing (one warning names how many); they can
 * still be loaded by name.
 */
export const MAX_LISTED_DEFINITIONS_PER_SOURCE = 100;
export const MAX_LISTED_CHARS_PER_SOURCE = 30_000;

/** The warning when definitions of a source are left out of the listing. */
export function listingCutText(source: string, listed: number, total: number): string {
  return `${source} 来源共有 ${total} 个定义,超过列出上限(${MAX_LISTED_DEFINITIONS_PER_SOURCE} 个、${MAX_LISTED_CHARS_PER_SOURCE} 字符),系统提示里只列出前 ${listed} 个,其余未列出`;
}

/** A listed text cut to its bound, with "…" where it was cut. */
export function capDefinitionText(text: string): string {
  return text.length <= MAX_DEFINITION_TEXT_CHARS ? text : `${text.slice(0, MAX_DEFINITION_TEXT_CHARS)}…`;
}

/** A listed list cut to its bounds. */
export function capDefinitionList(items: string[]): string[] {
  return items.slice(0, MAX_DEFINITION_LIST_ITEMS).map((item) => item.slice(0, MAX_DEFINITION_ITEM_CHARS));
}

/**
 * Why a definition file is not read, or null when its size is within the bound.
 * A file whose size cannot be read is left to the read that follows.
 */
export async function oversizeReason(filePath: string): Promise<string | null> {
  let size: number;
  try {
    size = (await fs.stat(filePath)).size;
  } catch {
    return null;
  }
  return size > MAX_DEFINITION_FILE_BYTES ? `文件 ${size} 字节超过上限 ${MAX_DEFINITION_FILE_BYTES} 字节` : null;
}
