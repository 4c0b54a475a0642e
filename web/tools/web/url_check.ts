// The URL checks of the tools that reach the web themselves: only public http(s)
// addresses, judged on the URL text alone (no name resolution). `web_fetch` and
// `download_to_outputs` share the rules and differ in their limits and texts.

export type UrlCheckKind = "fetch" | "download";

interface CheckTexts {
  maxLength: number;
  tooLong: string;
  credentials: string;
  privateHost: string;
  /** Host names refused besides "localhost" and "*.localhost". */
  extraNames: readonly string[];
  /** IPv6 literals refused outright, and the prefixes that mark link-local addresses. */
  ipv6Exact: readonly string[];
  linkLocalPrefix: string;
}

const TEXTS: Record<UrlCheckKind, CheckTexts> = {
  fetch: {
    maxLength: 2000,
    tooLong: "url 过长(>2000 字符)",
    credentials: "url 不能包含用户名 / 密码",
    privateHost: "url 指向内网 / 局域网,不允许抓取",
    extraNames: ["broadcasthost"],
    ipv6Exact: ["::1", "::"],
    linkLocalPrefix: "fe80:",
  },
  download: {
    maxLength: 2048,
    tooLong: "url 过长",
    credentials: "url 不能包含用户名/密码",
    privateHost: "url 指向内网/局域网,不允许下载",
    extraNames: [],
    ipv6Exact: ["::1"],
    linkLocalPrefix: "fe80",
  },
};

/** Four decimal numbers joined by dots, each 0..255; null for anything else. */
function dottedQuad(host: string): number[] | null {
  const parts = host.split(".");
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const part of parts) {
    if (!/^\d{1,3}$/.test(part)) return null;
    const n = Number(part);
    if (n > 255) return null;
    out.push(n);
  }
  return out;
}

function isPrivateQuad([a, b, c, d]: number[]): boolean {
  if (a === 10 || a === 127) return true;
  if (a === 172 && b! >= 16 && b! <= 31) return true;
  if (a === 192 && b === 168) return true;
  if (a === 169 && b === 254) return true;
  return a === 0 && b === 0 && c === 0 && d === 0;
}

/**
 * The IPv4 address inside an IPv4-mapped IPv6 address ("::ffff:7f00:1" as the URL
 * parser writes "::ffff:127.0.0.1"), so that the mapped form of a private address
 * is refused like the address itself.
 */
function mappedIpv4(host: string): number[] | null {
  const m = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
  if (m) {
    const hi = parseInt(m[1]!, 16);
    const lo = parseInt(m[2]!, 16);
    return [hi >> 8, hi & 0xff, lo >> 8, lo & 0xff];
  }
  const dotted = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(host);
  return dotted ? dottedQuad(dotted[1]!) : null;
}

/** Whether the host text (lower-cased, IPv6 without brackets) names this machine or a private network. */
function isPrivateHost(host: string, texts: CheckTexts): boolean {
  if (host === "localhost" || host.endsWith(".localhost") || texts.extraNames.includes(host)) return true;
  const quad = dottedQuad(host);
  if (quad) return isPrivateQuad(quad);
  if (host.includes(":")) {
    if (texts.ipv6Exact.includes(host)) return true;
    if (host.startsWith(texts.linkLocalPrefix) || host.startsWith("fc") || host.startsWith("fd")) return true;
    const mapped = mappedIpv4(host);
    return mapped !== null && isPrivateQuad(mapped);
  }
  return false;
}

/** The host of a parsed URL as the checks see it: lower-cased, without the brackets of an IPv6 literal. */
export function hostOf(url: URL): string {
  const host = url.hostname.toLowerCase();
  return host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
}

/** The refusal text for a URL, or null when the tool may request it. */
export function checkPublicUrl(raw: string, kind: UrlCheckKind): string | null {
  const texts = TEXTS[kind];
  const text = raw.trim();
  if (text === "") return "url 不能为空";
  if (text.length > texts.maxLength) return texts.tooLong;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return "url 格式不合法";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return "只支持 http:// 或 https:// URL";
  if (url.username !== "" || url.password !== "") return texts.credentials;
  const host = hostOf(url);
  if (host === "") return "url 必须有主机名";
  if (isPrivateHost(host, texts)) return texts.privateHost;
  return null;
}

/** The domains whose pages `web_fetch` reads without asking. */
export const PREAPPROVED_DOMAINS: readonly string[] = ["edu.cn", "gov.cn", "wikipedia.org", "wikimedia.org"];

/** Whether the host (any case) is one of the domains or lies below one. */
export function isPreapprovedHost(host: string, extraDomains: readonly string[] = []): boolean {
  const h = host.toLowerCase();
  return [...PREAPPROVED_DOMAINS, ...extraDomains].some((d) => {
    const domain = d.toLowerCase();
    return h === domain || h.endsWith("." + domain);
  });
}
