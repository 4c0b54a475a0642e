import { describe, expect, it } from "vitest";
import { NetGrantHandler } from "./net_grant_handler";

const GRANTED = "https + 公网 IP 自动放行(Phase 1 W3-7 简化策略)";
const HTTP = "仅允许 https(http 不安全;真要抓 http 资源需老师在 UI 显式批准 — Phase 1+ 接通)";
const PRIVATE = (host: string) => `URL 指向内网 / 局域网,不允许:${host}`;
const CREDENTIALS = "URL 不能包含用户名 / 密码";
const EMPTY = "URL / host 为空";

describe("net grants", () => {
  const handler = new NetGrantHandler();

  it.each<[string, unknown, boolean, string]>([
    ["a bare host, read as https", { host: "example.com" }, true, GRANTED],
    ["blanks around the text", { url: "  https://example.com/a.pdf \n" }, true, GRANTED],
    ["an https URL with a port", { url: "https://example.com:8443/x" }, true, GRANTED],
    ["upper-case scheme and host", { url: "HTTPS://EXAMPLE.COM/" }, true, GRANTED],
    ["url empty beside a host", { url: "", host: "example.com" }, false, EMPTY],
    ["url null beside a host", { url: null, host: "example.com" }, true, GRANTED],
    ["neither field", {}, false, EMPTY],
    ["a text payload", "https://example.com", false, EMPTY],
    ["a list payload", ["https://example.com"], false, EMPTY],
    ["ftp", { url: "ftp://example.com/f" }, false, "仅允许 http/https:ftp:"],
    ["host:port without a scheme reads as a scheme", { url: "example.com:443" }, false, "仅允许 http/https:example.com:"],
    ["localhost:port likewise", { url: "localhost:8080" }, false, "仅允许 http/https:localhost:"],
    ["an IPv4 address with a port, read as https", { url: "127.0.0.1:8080" }, false, PRIVATE("127.0.0.1")],
    ["http of localhost: the http rule first", { url: "http://localhost/x" }, false, HTTP],
    ["http of a public host", { url: "http://example.com/x" }, false, HTTP],
    ["127.1", { url: "https://127.1/" }, false, PRIVATE("127.0.0.1")],
    ["0x7f.0.0.1", { url: "https://0x7f.0.0.1/" }, false, PRIVATE("127.0.0.1")],
    ["172.16.0.1", { url: "https://172.16.0.1/" }, false, PRIVATE("172.16.0.1")],
    ["172.31.255.255", { url: "https://172.31.255.255/" }, false, PRIVATE("172.31.255.255")],
    ["172.32.0.1", { url: "https://172.32.0.1/" }, true, GRANTED],
    ["192.168.x", { url: "https://192.168.1.1/" }, false, PRIVATE("192.168.1.1")],
    ["169.254.x", { url: "https://169.254.169.254/latest" }, false, PRIVATE("169.254.169.254")],
    ["0.0.0.0", { url: "https://0.0.0.0/" }, false, PRIVATE("0.0.0.0")],
    ["0.1.2.3", { url: "https://0.1.2.3/" }, true, GRANTED],
    ["::1", { url: "https://[::1]/" }, false, PRIVATE("[::1]")],
    ["::", { url: "https://[::]/" }, false, PRIVATE("[::]")],
    ["fe80::1", { url: "https://[fe80::1]/" }, false, PRIVATE("[fe80::1]")],
    ["fc00::1", { url: "https://[fc00::1]/" }, false, PRIVATE("[fc00::1]")],
    ["fd12::1", { url: "https://[fd12::1]/" }, false, PRIVATE("[fd12::1]")],
    ["2001:db8::1", { url: "https://[2001:db8::1]/" }, true, GRANTED],
    ["an IPv4 loopback written as IPv6", { url: "https://[::ffff:127.0.0.1]/" }, false, PRIVATE("[::ffff:7f00:1]")],
    ["a public IPv4 written as IPv6", { url: "https://[::ffff:8.8.8.8]/" }, true, GRANTED],
    ["a name under .localhost", { url: "https://api.localhost/" }, false, PRIVATE("api.localhost")],
    ["LOCALHOST", { host: "LOCALHOST" }, false, PRIVATE("localhost")],
    ["localhost with its closing dot", { url: "https://localhost./" }, false, PRIVATE("localhost.")],
    ["a user name and a private host: the private rule first", { url: "https://u@10.0.0.1/" }, false, PRIVATE("10.0.0.1")],
    ["a user name and a public host", { url: "https://u@example.com/" }, false, CREDENTIALS],
    ["a user name and password and a public host", { url: "https://u:p@example.com/" }, false, CREDENTIALS],
    ["text that is no URL", { host: " exa mple.com " }, false, "URL 不合法:exa mple.com"],
  ])("%s", async (_, payload, granted, reason) => {
    expect(await handler.handle("net_grant", payload)).toEqual({ granted, reason });
  });

  it.each([["NET_GRANT"], ["net-grant"], [""]])("the kind %j is answered with the other-kinds reason", async (kind) => {
    expect(await handler.handle(kind, { url: "https://example.com" })).toEqual({
      granted: false,
      reason: `unknown host_request kind: ${kind}`,
    });
  });

  it("a null payload or a url that is not text fails, so the client answers with its failure text; handle stays bound", async () => {
    const { handle } = handler;
    await expect(handle("net_grant", null)).rejects.toThrow();
    await expect(handle("net_grant", { url: 5 })).rejects.toThrow();
    await expect(handle("net_grant", { host: "example.com" })).resolves.toEqual({ granted: true, reason: GRANTED });
  });
});
