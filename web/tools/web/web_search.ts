// `web_search`: the backend's search endpoint, each usable hit numbered as a
// citation the answer cites as [^N].
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import type { ApiClient } from "../../shell/api/client";
import { ApiResponseError } from "../../shell/api/errors";
import { errorMessage, final, progress, textField } from "./common";

export const SEARCH_PATH = "/api/tools/web-search";
/** Snippet lengths of the citation and of the printed line. */
export const CITATION_SNIPPET_CHARS = 280;
export const PRINTED_SNIPPET_CHARS = 240;

const DESCRIPTION = [
  "Searches the web for up-to-date information. Returns search result blocks (title + URL + snippet) — for the actual body, use `web_fetch` next.",
  "",
  "- One API call per search. The query may be Chinese or English and may use \"site:\" / \"filetype:\" operators when the provider supports them.",
  "- `allowed_domains` keeps only hits on those hosts (e.g. official sources only); `blocked_domains` drops hits on those hosts (e.g. a Q&A community, to avoid UGC noise). They are mutually exclusive — set at most one.",
  "- Each hit is registered as a citation `[^N]` — **you MUST cite used sources with `[^N]` in the final answer**.",
  "- Recommended workflow: `library_search` → `web_search` → `web_fetch`, citing at each step.",
  "",
  "Do NOT use it:",
  "- for content that is likely in the user's library (use library_search);",
  "- for a URL you already know or already have at hand (use web_fetch);",
  "- to page through one query 5 times (usually top 5 hits are enough);",
  "- for highly time-sensitive facts (cached results may lag).",
].join("\n");

const inputSchema = z.strictObject({
  query: z.string().min(2).describe("检索串。可包含 site: / filetype: 等高级语法(provider 支持时)"),
  allowed_domains: z.array(z.string()).optional().describe("白名单域名,只返回这些域下的命中。与 blocked_domains 互斥"),
  blocked_domains: z.array(z.string()).optional().describe("黑名单域名,过滤掉这些域下的命中。与 allowed_domains 互斥"),
  top_k: z.number().int().min(1).max(30).optional().describe("期望命中数,默认 10"),
});

interface SearchHit {
  title?: string;
  url?: string;
  snippet?: string;
  site?: string;
  publishedAt?: string;
}

interface SearchReply {
  hits?: SearchHit[];
  provider?: string;
  note?: string;
}

function domains(value: unknown): string[] {
  return Array.isArray(value) ? value.map((d) => String(d)).filter((d) => d.trim() !== "") : [];
}

function cut(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}…` : text;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function createWebSearchTool(client: Pick<ApiClient, "post">): Tool {
  return {
    name: "web_search",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 8000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      if (textField(input, "query").trim().length < 2) return Promise.resolve({ allowed: false, denyReason: "query 至少 2 个字符" });
      if (domains(input.allowed_domains).length > 0 && domains(input.blocked_domains).length > 0) {
        return Promise.resolve({ allowed: false, denyReason: "allowed_domains 与 blocked_domains 不能同时填,请二选一" });
      }
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const query = textField(input, "query").trim();
      const allowed = domains(input.allowed_domains);
      const blocked = domains(input.blocked_domains);
      const scope = allowed.length > 0 ? `(限 ${allowed.join("/")})` : blocked.length > 0 ? `(屏蔽 ${blocked.join("/")})` : "";
      yield progress(`搜索 "${query}" ${scope} ...`);

      const body: Record<string, unknown> = { query };
      if (allowed.length > 0) body.allowedDomains = allowed;
      if (blocked.length > 0) body.blockedDomains = blocked;
      if (typeof input.top_k === "number") body.topK = input.top_k;
      let reply: SearchReply;
      try {
        reply = ((await client.post<SearchReply | null>(SEARCH_PATH, body, { signal: ctx.signal })) ?? {});
      } catch (err) {
        yield final(err instanceof ApiResponseError ? `后端拒绝:${err.message}` : `搜索请求失败:${errorMessage(err)}`, true);
        return;
      }
      const hits = Array.isArray(reply.hits) ? reply.hits : [];
      const provider = str(reply.provider) || "unknown";
      const note = str(reply.note);
      if (hits.length === 0) {
        yield final(note ? `没有命中。\n${note}` : "没有命中。");
        return;
      }

      const lines = [`搜索 "${query}" 命中 ${hits.length} 条 (provider=${provider}):`, ""];
      for (const hit of hits) {
        const title = str(hit?.title).trim();
        const url = str(hit?.url).trim();
        if (title === "" || url === "") continue;
        const snippet = str(hit.snippet);
        const id = ctx.citationStore ? ctx.citationStore.allocate() : 0;
        if (id > 0) {
          ctx.citationStore.register({
            id,
            title,
            source: url,
            snippet: snippet === "" ? url : cut(snippet, CITATION_SNIPPET_CHARS),
            ...(ctx.toolUseId ? { toolUseId: ctx.toolUseId } : {}),
          });
        }
        lines.push(id > 0 ? `[^${id}] **${title}**` : `**${title}**`);
        const meta = [str(hit.site), str(hit.publishedAt)].filter((s) => s !== "").join(" · ");
        if (meta) lines.push(`  ${meta}`);
        lines.push(`  ${url}`);
        if (snippet !== "") lines.push(`  ${cut(snippet, PRINTED_SNIPPET_CHARS)}`);
        lines.push("");
      }
      if (note) lines.push("---", note);
      lines.push("---", "如需正文,用 web_fetch 单独抓取上面任一 URL。请在最终回答用 [^N] 引用核心来源。");
      yield final(lines.join("\n"));
    },
  };
}
