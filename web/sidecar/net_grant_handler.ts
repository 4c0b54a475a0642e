// Answers the sidecar's requests for network access on its own, without asking
// the user: an https address of a public host without user name or password is
// granted; everything else is refused with a reason. It keeps no state, so
// requests may be decided concurrently.

export interface NetGrantDecision {
  granted: boolean;
  reason: string;
}

const NET_GRANT_KIND = "net_grant";

function refuse(reason: string): NetGrantDecision {
  return { granted: false, reason };
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    try {
      return new URL(`https://${text}`);
    } catch {
      return null;
    }
  }
}

/**
 * True for local names and for private, loopback, link-local and unspecified
 * addresses. `hostname` is a URL's hostname: IPv4 in dotted decimal, IPv6
 * compressed, in lower case and in brackets.
 */
export function isLocalOrPrivate(hostname: string): boolean {
  // A name with a closing dot ("localhost.") names the same host as without it.
  const host = hostname.toLowerCase().replace(/\.+$/, "");
  if (host === "localhost" || host.endsWith(".localhost") || host === "broadcasthost") return true;
  const parts = host.split(".");
  if (parts.length === 4 && parts.every((p) => /^[0-9]+$/.test(p))) {
    return isPrivateIpv4(parts.map((p) => Number.parseInt(p, 10)) as Octets);
  }
  if (host.includes(":")) {
    const bare = host.replace(/^\[/, "").replace(/\]$/, "");
    if (bare === "::1" || bare === "::" || bare.startsWith("fe80:") || bare.startsWith("fc") || bare.startsWith("fd")) {
      return true;
    }
    // An IPv4 address written as IPv6 (::ffff:7f00:1) reaches that IPv4 host.
    const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(bare);
    if (mapped) {
      const high = Number.parseInt(mapped[1]!, 16);
      const low = Number.parseInt(mapped[2]!, 16);
      return isPrivateIpv4([high >> 8, high & 0xff, low >> 8, low & 0xff]);
    }
  }
  return false;
}

type Octets = [number, number, number, number];

function isPrivateIpv4([o1, o2, o3, o4]: Octets): boolean {
  if (o1 === 10 || o1 === 127) return true;
  if (o1 === 172 && o2 >= 16 && o2 <= 31) return true;
  if (o1 === 192 && o2 === 168) return true;
  if (o1 === 169 && o2 === 254) return true;
  return o1 === 0 && o2 === 0 && o3 === 0 && o4 === 0;
}

export class NetGrantHandler {
  /** Answers one host request; stays bound to this handler when passed on. */
  readonly handle = (kind: string, payload: unknown): Promise<NetGrantDecision> => {
    if (kind !== NET_GRANT_KIND) return Promise.resolve(refuse(`unknown host_request kind: ${kind}`));
    try {
      return Promise.resolve(this.decide(payload));
    } catch (err) {
      return Promise.reject(err instanceof Error ? err : new Error(String(err)));
    }
  };

  /** Throws for a null payload, or a `url` / `host` that is not text. */
  decide(payload: unknown): NetGrantDecision {
    if (payload === null || payload === undefined) throw new TypeError("net_grant payload 为 null");
    const fields = payload as { url?: unknown; host?: unknown };
    const chosen = fields.url ?? fields.host ?? "";
    if (typeof chosen !== "string") throw new TypeError(`net_grant 的 url / host 不是文本:${JSON.stringify(chosen)}`);
    const text = chosen.trim();
    if (text === "") return refuse("URL / host 为空");
    const url = parseUrl(text);
    if (!url) return refuse(`URL 不合法:${text}`);
    if (url.protocol !== "https:" && url.protocol !== "http:") return refuse(`仅允许 http/https:${url.protocol}`);
    if (url.protocol === "http:") {
      return refuse("仅允许 https(http 不安全;真要抓 http 资源需老师在 UI 显式批准 — Phase 1+ 接通)");
    }
    if (isLocalOrPrivate(url.hostname)) return refuse(`URL 指向内网 / 局域网,不允许:${url.hostname}`);
    if (url.username !== "" || url.password !== "") return refuse("URL 不能包含用户名 / 密码");
    return { granted: true, reason: "https + 公网 IP 自动放行(Phase 1 W3-7 简化策略)" };
  }
}
