// A working folder in the integration tests' HOME and the file tools over the
// real host, each call run through the tool pipeline as a turn would.
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { CitationStore } from "../../engine/citations";
import { createConversation } from "../../engine/conversation";
import type { ToolContext } from "../../engine/tool";
import { runToolStream } from "../../engine/tool_pipeline";
import { WorkdirLocator, type WorkdirAccess } from "../../engine/workdir";
import { hostFiles, workdirFiles, type HostFiles } from "../../engine/workdir_files";
import { requireHosts } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createFileTools } from ".";
import { FileReadStateCache } from "./read_state";

/** A locator whose working folder is one fixed folder. */
export class FixedLocator extends WorkdirLocator {
  constructor(readonly folder: string) {
    super("itest");
  }

  override ensureWorkdir(): Promise<string> {
    return Promise.resolve(this.folder);
  }
}

/** A fixed working folder whose next path check is followed, once, by `swap` (as a racing process could act). */
export class SwappingLocator extends FixedLocator {
  swap: (() => void) | null = null;

  override async resolveInWorkdir(conversationId: string, relative: string, access?: WorkdirAccess): Promise<string | null> {
    const answer = await super.resolveInWorkdir(conversationId, relative, access);
    const swap = this.swap;
    this.swap = null;
    swap?.();
    return answer;
  }
}

export interface ToolOutcome {
  text: string;
  isError: boolean;
}

/** A context whose file calls go to `locator`'s folder through `host` (the real host's calls unless given). */
export function toolContext(conversationId = "conv-itest", locator: WorkdirLocator = new WorkdirLocator("itest"), host: HostFiles = hostFiles): ToolContext {
  return {
    conversationId,
    userId: "itest",
    signal: new AbortController().signal,
    citationStore: new CitationStore(1),
    discoveredTools: new Set(),
    currentAssistantMessageId: "assistant-itest",
    depth: 0,
    files: workdirFiles(locator, conversationId, host),
  };
}

/** The file tools in a fresh working folder (or in `root`), their file calls made through `host`. */
export function fileToolHarness(host: HostFiles = hostFiles, root = join(requireHosts().home, "Documents", "kelvro", "file-tools-itest", uniqueId("wd"))) {
  mkdirSync(root, { recursive: true });
  const locator = new FixedLocator(root);
  const states = new FileReadStateCache();
  const tools = createFileTools(locator, states);
  const at = (relative: string) => join(root, relative);
  return {
    root,
    locator,
    states,
    at,
    async run(name: string, input: Record<string, unknown>): Promise<ToolOutcome> {
      let outcome: ToolOutcome | null = null;
      const call = { id: uniqueId("call"), name, argumentsJson: JSON.stringify(input), parsed: input };
      const conversation = createConversation({ id: "conv-itest" });
      for await (const event of runToolStream(call, toolContext("conv-itest", locator, host), conversation, tools, () => Promise.resolve(), {
        maxToolResultChars: 1_000_000,
      })) {
        if (event.type === "tool_result_done") outcome = { text: event.result, isError: event.isError };
      }
      if (!outcome) throw new Error(`${name}: no result`);
      return outcome;
    },
    write(relative: string, data: string | Uint8Array, mtimeSeconds?: number): string {
      const file = at(relative);
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, data);
      if (mtimeSeconds !== undefined) utimesSync(file, mtimeSeconds, mtimeSeconds);
      return file;
    },
    bytes: (relative: string): Buffer => readFileSync(at(relative)),
    text: (relative: string): string => readFileSync(at(relative), "utf8"),
  };
}
