// Fetches one user source's marketplace.json: over https through the host's HTTP service
// (at most 15 s and 10 MiB), or cloned with git by the host (a GitHub repository is cloned
// from its https address).
import { http, invoke } from "../../platform";
import { checkGitAvailable } from "../check_git";
import { parseMarketplaceManifest, type ManifestResult } from "./manifest";
import type { MarketplaceSource } from "./sources";

export const URL_FETCH_TIMEOUT_MS = 15_000;
export const MARKETPLACE_MAX_BYTES = 10_485_760;
/** GitHub's web host, from which "owner/repo" sources are cloned. */
export const GITHUB_WEB_HOST = "github.com";
/** Where git for Windows is downloaded, named in the message shown when git is missing. */
export const GIT_DOWNLOAD_URL = "https://git-scm.com/download/win";

export const TEXT_NO_GIT = `未在 PATH 找到 git。请装 git（Windows: ${GIT_DOWNLOAD_URL}; macOS: xcode-select --install; Linux: apt install git）`;

/** The message of an error (a DOMException included), or the text the host rejected with. */
function errorText(err: unknown): string {
  if (typeof err === "object" && err !== null && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}

/** The https clone address of a GitHub repository given as "owner/repo". */
export function githubCloneUrl(repo: string): string {
  return `https://${GITHUB_WEB_HOST}/${repo}.git`;
}

/** Reads the body, giving up as soon as it grows past the limit. */
async function readLimited(body: ReadableStream<Uint8Array> | null): Promise<string | null> {
  if (!body) return "";
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let total = 0;
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > MARKETPLACE_MAX_BYTES) {
      await reader.cancel().catch(() => undefined);
      return null;
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

async function fetchUrl(url: string): Promise<ManifestResult> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { ok: false, error: `url 不合法: ${url}` };
  }
  if (parsed.protocol !== "https:") return { ok: false, error: `URL 必须 https（防中间人篡改 marketplace 数据）: ${url}` };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), URL_FETCH_TIMEOUT_MS);
  let text: string;
  try {
    const reply = await http.fetch(url, { method: "GET", headers: { Accept: "application/json" }, signal: controller.signal });
    if (!reply.ok) {
      await reply.body?.cancel().catch(() => undefined);
      return { ok: false, error: `HTTP ${reply.status} ${reply.statusText}` };
    }
    const length = reply.headers.get("content-length");
    if (length !== null && Number(length) > MARKETPLACE_MAX_BYTES) {
      await reply.body?.cancel().catch(() => undefined);
      return { ok: false, error: `marketplace.json 超过 ${MARKETPLACE_MAX_BYTES} bytes（防 OOM）` };
    }
    const body = await readLimited(reply.body);
    if (body === null) return { ok: false, error: `marketplace.json 实际超 ${MARKETPLACE_MAX_BYTES} bytes` };
    text = body;
  } catch (err) {
    return { ok: false, error: errorText(err) };
  } finally {
    clearTimeout(timer);
  }
  return parseMarketplaceManifest(text);
}

interface GitFetchResult {
  content: string;
  commit_sha: string | null;
}

async function fetchGit(gitUrl: string, ref: string | undefined, path: string | undefined): Promise<ManifestResult> {
  if (!(await checkGitAvailable())) return { ok: false, error: TEXT_NO_GIT };
  let answer: GitFetchResult;
  try {
    answer = await invoke<GitFetchResult>("marketplace_git_fetch", {
      args: { git_url: gitUrl, git_ref: ref ?? null, path: path ?? null },
    });
  } catch (err) {
    return { ok: false, error: errorText(err) };
  }
  return parseMarketplaceManifest(typeof answer?.content === "string" ? answer.content : "");
}

/** Fetches and checks one user source's manifest. It never throws. */
export async function fetchMarketplace(source: MarketplaceSource): Promise<ManifestResult> {
  try {
    switch (source.kind) {
      case "url":
        return await fetchUrl(source.url ?? "");
      case "github":
        return await fetchGit(githubCloneUrl(source.repo ?? ""), source.ref, source.path);
      case "git":
        return await fetchGit(source.gitUrl ?? "", source.ref, source.path);
      default:
        return { ok: false, error: `不支持的源类型: ${source.kind}` };
    }
  } catch (err) {
    return { ok: false, error: errorText(err) };
  }
}
