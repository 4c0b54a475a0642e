import { describe, expect, it } from "vitest";
import { matchesVersionGlob } from "./blocklist";
import { checkServerSpec } from "./server_spec";

describe("matchesVersionGlob", () => {
  it.each<[string, string | undefined, boolean]>([
    ["*", undefined, true],
    [" * ", "", true],
    [" >= 1.2.0 ", "1.10.0", true],
    ["<1.0.0", "0.9.9", true],
    ["<=1.0.0", "1.0.0", true],
    [">1.0.0", "1.0.0", false],
    [">1.0.0", "1.0.1-beta", true],
    ["1.2.3", "1.2.3-rc.1", true],
    ["1.2.3", "1.2.4", false],
    ["1.2", "1.2", true],
    ["1.2.3", "1.2", false],
    ["latest", "1.0.0", false],
    ["1.2.3", undefined, false],
    [">=2.0.0-junk", "2.0.0", true],
  ])("%j against %j: %s", (glob, version, expected) => {
    expect(matchesVersionGlob(glob, version)).toBe(expected);
  });
});

describe("checkServerSpec", () => {
  const long = "a".repeat(129);
  it.each<[string, unknown, string | null]>([
    ["node passes", { command: "node" }, null],
    ["node.exe passes", { command: "node.exe" }, null],
    ["gopls with args passes", { command: "gopls", args: ["serve", ""] }, null],
    ["my_tool.cli passes", { command: "my_tool.cli", env: { PATH: "/usr/bin" } }, null],
    ["a 128-character name with .exe passes", { command: `${"a".repeat(128)}.exe` }, null],
    ["not an object", [], "p 不是对象"],
    ["null", null, "p 不是对象"],
    ["missing command", {}, "p.command 不安全:undefined"],
    ["a blank in the command", { command: "node js" }, "p.command 不安全:node js"],
    ["a Windows path", { command: "C:\\node.exe" }, "p.command 不安全:C:\\node.exe"],
    ["a relative path", { command: "./run" }, "p.command 不安全:./run"],
    ["129 characters", { command: long }, `p.command 不安全:${long}`],
    ["args null", { command: "node", args: null }, "p.args 不是数组"],
    ["args a text", { command: "node", args: "x" }, "p.args 不是数组"],
    ["a number argument", { command: "node", args: ["a", 3] }, "p.args[1] 不是字符串"],
    ["a long argument", { command: "node", args: ["x".repeat(257)] }, "p.args[0] 超长"],
    ["a metacharacter", { command: "node", args: ["ok", "a&&b"] }, "p.args[1] 含 shell 元字符:a&&b"],
    ["a line feed", { command: "node", args: ["a\nb"] }, "p.args[0] 含 shell 元字符:a\nb"],
    ["order within one argument: long before metacharacter", { command: "node", args: ["|".repeat(300)] }, "p.args[0] 超长"],
    ["env null", { command: "node", env: null }, "p.env 不是对象"],
    ["env a list", { command: "node", env: [] }, "p.env 不是对象"],
    ["a lower-case key", { command: "node", env: { path: "x" } }, "p.env key 非法:path"],
    ["a number value", { command: "node", env: { N: 1 } }, "p.env.N 不是字符串"],
    ["a long value", { command: "node", env: { V: "v".repeat(1025) } }, "p.env.V 超长"],
    ["a dollar in a value, the value left out", { command: "node", env: { V: "x$y" } }, "p.env.V 含 shell 元字符"],
  ])("%s", (_name, spec, expected) => {
    expect(checkServerSpec("p", spec)).toBe(expected);
  });
});
