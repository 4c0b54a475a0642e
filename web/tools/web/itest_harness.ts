// The web tools over the real host and stand-in backend: a signed-in backend
// client, the HTTPS page fixture, a working folder, and each call run through the
// tool pipeline as a turn would.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createConversation } from "../../engine/conversation";
import type { Tool, ToolContext } from "../../engine/tool";
import { runToolStream } from "../../engine/tool_pipeline";
import { ApiClient } from "../../shell/api/client";
import { signedInTokens } from "../../test/accounts";
import { addScripts, requestsOf } from "../../test/backend_control";
import { requireHosts } from "../../test/hosts";
import { PageFixtureClient } from "../../test/page_fixture";
import { uniqueId } from "../../test/unique_id";
import { toolContext } from "../../engine/tests/helpers";
import type { WorkdirLocator } from "../../engine/workdir";
import { workdirFiles } from "../../engine/workdir_files";
import { FixedLocator } from "../files/itest_harness";
import type { OutputItem, OutputItemStore } from "./outputs";

export interface ToolRun {
  text: string;
  isError: boolean;
  progress: Record<string, unknown>[];
}

/** A store that keeps the items in memory (or fails, to show what a failed registration does). */
export class MemoryOutputs implements OutputItemStore {
  items: OutputItem[] = [];
  failWith: string | null = null;
  insertItem(item: OutputItem): Promise<{ id: string }> {
    if (this.failWith) return Promise.reject(new Error(this.failWith));
    this.items.push(item);
    return Promise.resolve({ id: `item_${this.items.length}` });
  }
}

export async function webHarness() {
  const hosts = requireHosts();
  const tokens = await signedInTokens();
  const quotaSignals: unknown[] = [];
  const client = new ApiClient({
    storage: tokens,
    onForceLogout: () => {},
    onQuotaExhausted: (body) => void quotaSignals.push(body),
    baseUrl: hosts.backendOrigin,
    retryTiming: { baseDelayMs: 1, jitterMs: 0 },
  });
  const root = join(hosts.home, "Documents", "kelvro", "web-tools-itest", uniqueId("wd"));
  mkdirSync(root, { recursive: true });
  const locator = new FixedLocator(root);
  return {
    client,
    phone: tokens.phone,
    quotaSignals,
    pages: new PageFixtureClient(hosts.pageFixture),
    root,
    locator,
    /** Queues backend scripts that only this harness's account takes (the file shares the backend). */
    script: (path: string, steps: Record<string, unknown>[], extra: Record<string, unknown> = {}) =>
      addScripts({ path, phone: tokens.phone, steps, ...extra }),
    backendRequests: (path: string) => requestsOf(tokens.phone, path),
    /**
     * Runs the tool in a context of "conv_1" with the given members, its file calls always
     * in the harness's working folder, or in the folder of the locator `in`.
     */
    async run(tool: Tool, input: Record<string, unknown>, over: Partial<ToolContext> & { in?: WorkdirLocator } = {}): Promise<ToolRun> {
      const { in: folder = locator, ...members } = over;
      const ctx = toolContext({ ...members, files: workdirFiles(folder, members.conversationId ?? "conv_1") });
      const call = { id: uniqueId("call"), name: tool.name, argumentsJson: JSON.stringify(input), parsed: input };
      const progress: Record<string, unknown>[] = [];
      let outcome: ToolRun | null = null;
      for await (const event of runToolStream(call, ctx, createConversation({ id: ctx.conversationId }), [tool], () => Promise.resolve(), {
        maxToolResultChars: 1_000_000,
      })) {
        if (event.type === "tool_result_progress") progress.push(event.data);
        if (event.type === "tool_result_done") outcome = { text: event.result, isError: event.isError, progress };
      }
      if (!outcome) throw new Error(`${tool.name}: no result`);
      return outcome;
    },
  };
}
