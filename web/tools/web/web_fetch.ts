// `web_fetch`: one public page, fetched by the tool itself, turned into Markdown
// and boiled down by the chat model to what the prompt asks for.
import { z } from "zod";
import type { ChatMessage } from "../../engine/messages";
import type { AiProvider } from "../../engine/stream_types";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import {
  MAX_REDIRECTS,
  MIB,
  TEXT_TOO_MANY_REDIRECTS,
  WEB_USER_AGENT,
  discardBody,
  errorMessage,
  final,
  hostFetch,
  isRedirect,
  progress,
  readBounded,
  type FetchFn,
  textField,
} from "./common";
import { decodeBody, htmlToMarkdown } from "./html_markdown";
import { checkPublicUrl, hostOf, isPreapprovedHost, PREAPPROVED_DOMAINS } from "./url_check";
import { webPageCache, type WebPageCache } from "./web_page_cache";

export const WEB_FETCH_BODY_LIMIT = 10 * MIB;
export const EXTRACTION_INPUT_CHARS = 80_000;

export const TEXT_EMPTY_PAGE = "抓取成功,但页面正文为空(可能是 JS 渲染页面 / 空白页)";

export const EXTRACTION_SYSTEM_PROMPT = [
  "你是中文网页内容摘要助手。",
  '任务:根据"用户 prompt",从下方"网页 markdown 正文"中抽取相关信息。',
  "",
  "规则:",
  "1. 仅基于网页正文回答;网页里没说的不要编。",
  "2. 输出语言与正文一致(中文站用中文,英文站用英文)。",
  "3. 保留可验证信息:数字 / 日期 / 来源链接 / 关键术语原文 / 关键引语。",
  "4. 输出有结构:用小标题 + 要点。",
  "5. 长度按 prompt 实际需要决定,不必摘抄全文,也不必为了简短省掉关键信息。",
  '6. 如果网页内容与 prompt 完全无关,明确说"网页与 prompt 关注点不匹配,未找到相关内容"。',
].join("\n");

const DESCRIPTION = [
  "Fetches a public web page by URL, converts its HTML to Markdown, and runs your prompt over it with a small fast AI model. Returns the model's extracted answer about the content (not raw text).",
  "",
  "- The URL must be a fully-formed public http:// or https:// URL. No basic-auth credentials.",
  '- The prompt must say specifically what to extract (facts, numbers, a section, a list); vague prompts ("summarize") yield vague output.',
  `- Trusted domains (${PREAPPROVED_DOMAINS.join(", ")}) are fetched directly. Other domains trigger a user approval prompt on first use.`,
  '- When a URL redirects to a different host, the tool returns "REDIRECT DETECTED" — make a new web_fetch call with the redirect URL if you want to follow.',
  "- This tool is read-only.",
  "- It cannot handle login-required resources, intranet or LAN addresses, or large binaries (PDF, images, video).",
  "",
  "Do NOT use it:",
  "- without a specific URL (use web_search first);",
  "- for content already in the user's library (use library_search);",
  "- more than 3 times for the same domain in one task (likely rate-limited).",
].join("\n");

const inputSchema = z.strictObject({
  url: z.string().describe("目标网页完整 URL(http:// 或 https://)"),
  prompt: z.string().describe("说明你关心这个网页里的什么内容,会作为提炼依据"),
});

export interface WebFetchOptions {
  /** The model stream of the turn. */
  provider: AiProvider;
  /** The extraction model: the chat model of the conversation. */
  model: string;
  /** Domains preapproved beyond the built-in list. */
  extraDomains?: readonly string[];
  cache?: WebPageCache;
  fetch?: FetchFn;
  /** Epoch milliseconds (the extraction message's id). */
  now?: () => number;
}

type FetchOutcome = { kind: "page"; markdown: string } | { kind: "redirect"; target: string };

/** A failure of one of the fetch steps; its text follows "抓取失败:". */
class FetchStepError extends Error {}

function cutForExtraction(markdown: string): string {
  if (markdown.length <= EXTRACTION_INPUT_CHARS) return markdown;
  const rest = markdown.length - EXTRACTION_INPUT_CHARS;
  return `${markdown.slice(0, EXTRACTION_INPUT_CHARS)}\n\n[...截断 ${rest} 字]`;
}

function redirectResult(url: string, target: string): string {
  return [
    "REDIRECT DETECTED: 该 URL 重定向到了不同主机。",
    `原 URL: ${url}`,
    `重定向 URL: ${target}`,
    "如要继续,请重新调用 web_fetch 传入重定向后的 URL。",
  ].join("\n");
}

async function fetchAndConvert(url: string, signal: AbortSignal, fetchFn: FetchFn): Promise<FetchOutcome> {
  let current = url;
  for (let hops = 0; ; hops += 1) {
    let reply;
    try {
      reply = await fetchFn(current, {
        method: "GET",
        headers: { "User-Agent": WEB_USER_AGENT, Accept: "text/html,application/xhtml+xml" },
        redirect: "manual",
        signal,
      });
    } catch (err) {
      throw new FetchStepError(`请求失败:${errorMessage(err)}`);
    }
    if (isRedirect(reply.status)) {
      discardBody(reply);
      const location = reply.headers.get("location");
      if (!location) throw new FetchStepError(`收到 ${reply.status} 但缺 Location 头`);
      let target: URL;
      try {
        target = new URL(location, current);
      } catch {
        throw new FetchStepError(`收到 ${reply.status} 但 Location 不是合法 URL:${location}`);
      }
      if (hostOf(target) !== hostOf(new URL(current))) return { kind: "redirect", target: target.href };
      // Same host: the scheme or credentials may still have changed.
      const refusal = checkPublicUrl(target.href, "fetch");
      if (refusal) throw new FetchStepError(refusal);
      if (hops >= MAX_REDIRECTS) throw new FetchStepError(TEXT_TOO_MANY_REDIRECTS);
      current = target.href;
      continue;
    }
    if (reply.status < 200 || reply.status > 299) {
      discardBody(reply);
      throw new FetchStepError(`HTTP ${reply.status}`);
    }
    const contentType = reply.headers.get("content-type") ?? "";
    const lowerType = contentType.toLowerCase();
    if (!lowerType.includes("html") && !lowerType.includes("xml")) {
      discardBody(reply);
      throw new FetchStepError(`不支持的 Content-Type: ${contentType}(web_fetch 仅处理 HTML 网页)`);
    }
    const tooLarge = (bytes: number) =>
      new FetchStepError(`响应体过大(${Math.floor(bytes / 1024)} KB > ${WEB_FETCH_BODY_LIMIT / 1024} KB 上限)`);
    // A declared length past the limit is refused before any of the body is read.
    const declared = Number(reply.headers.get("content-length") ?? NaN);
    if (Number.isFinite(declared) && declared > WEB_FETCH_BODY_LIMIT) {
      discardBody(reply);
      throw tooLarge(declared);
    }
    const pieces: Uint8Array[] = [];
    let read;
    try {
      read = reply.body ? await readBounded(reply.body, WEB_FETCH_BODY_LIMIT, (p) => void pieces.push(p)) : { ok: true as const, bytes: 0 };
    } catch (err) {
      throw new FetchStepError(`请求失败:${errorMessage(err)}`);
    }
    if (!read.ok) throw tooLarge(read.bytesRead);
    const bytes = new Uint8Array(read.bytes);
    let at = 0;
    for (const p of pieces) {
      bytes.set(p, at);
      at += p.length;
    }
    return { kind: "page", markdown: await htmlToMarkdown(decodeBody(bytes, contentType)) };
  }
}

async function extract(
  options: WebFetchOptions,
  url: string,
  prompt: string,
  markdown: string,
  signal: AbortSignal,
): Promise<string> {
  const now = options.now ?? Date.now;
  const message: ChatMessage = {
    id: `wf_${now()}`,
    role: "user",
    content: `目标 URL: ${url}\n\n用户 prompt: ${prompt}\n\n网页正文(markdown):\n${markdown}`,
  };
  let answer = "";
  for await (const chunk of options.provider.stream(
    {
      modelId: options.model,
      messages: [message],
      systemPrompt: EXTRACTION_SYSTEM_PROMPT,
      temperature: 0.3,
      reasoning: { enabled: false, effort: "off", showTrace: true },
    },
    { signal },
  )) {
    if (chunk.kind === "text") answer += chunk.text;
    else if (chunk.kind === "error") throw new Error(`${chunk.code}: ${chunk.message}`);
  }
  return answer.trim();
}

export function createWebFetchTool(options: WebFetchOptions): Tool {
  const cache = options.cache ?? webPageCache;
  const fetchFn = options.fetch ?? hostFetch;
  const extraDomains = options.extraDomains ?? [];
  return {
    name: "web_fetch",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 100_000,
    requiresApproval(input) {
      let url: URL;
      try {
        url = new URL(textField(input, "url").trim());
      } catch {
        return Promise.resolve(true);
      }
      const host = hostOf(url);
      return Promise.resolve(host === "" || !isPreapprovedHost(host, extraDomains));
    },
    checkPermissions(input) {
      const refusal = checkPublicUrl(textField(input, "url"), "fetch");
      if (refusal) return Promise.resolve({ allowed: false, denyReason: refusal });
      if (textField(input, "prompt").trim() === "") {
        return Promise.resolve({ allowed: false, denyReason: "prompt 不能为空 — 必须说明你想从这个网页拿到什么" });
      }
      return Promise.resolve({ allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const url = textField(input, "url").trim();
      const prompt = textField(input, "prompt");
      yield progress(`抓取 ${url} ...`);
      let markdown = cache.get(url);
      const fromCache = markdown !== undefined;
      if (markdown === undefined) {
        let outcome: FetchOutcome;
        try {
          outcome = await fetchAndConvert(url, ctx.signal, fetchFn);
        } catch (err) {
          yield final(`抓取失败:${errorMessage(err)}`, true);
          return;
        }
        if (outcome.kind === "redirect") {
          yield final(redirectResult(url, outcome.target));
          return;
        }
        markdown = outcome.markdown;
        cache.set(url, markdown);
      }
      if (markdown === "") {
        yield final(TEXT_EMPTY_PAGE, true);
        return;
      }
      const hit = fromCache ? "(命中缓存)" : "";
      yield progress(`正在按 prompt 提炼内容 ...${hit}`);
      const text = cutForExtraction(markdown);
      try {
        const answer = await extract(options, url, prompt, text, ctx.signal);
        yield final(`【${url}】${hit}\n\n${answer}`);
      } catch (err) {
        yield final(`【${url}】(二次提炼失败:${errorMessage(err)};返回原文截断)\n\n${text}`);
      }
    },
  };
}
