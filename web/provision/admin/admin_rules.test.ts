import { describe, expect, it } from "vitest";
import {
  TEXT_BAD_GLOB,
  TEXT_BAD_NAME,
  TEXT_BAD_REASON,
  TEXT_NOT_ZIP,
  UPLOAD_LIMIT_BYTES,
  checkBlocklistEntry,
  checkUploadFile,
  digestMismatch,
  formatSize,
  sha256Hex,
} from "./admin_rules";

describe("checkBlocklistEntry", () => {
  it.each<[string, string, string, string, string | null]>([
    ["upper case is refused", "Evil", "*", "r", TEXT_BAD_NAME],
    ["dots, digits and underscores pass", " evil.plugin_2 ", "*", "r", null],
    ["64 characters pass", "a".repeat(64), "*", "r", null],
    ["65 characters are refused", "a".repeat(65), "*", "r", TEXT_BAD_NAME],
    ["a leading dash is refused", "-evil", "*", "r", TEXT_BAD_NAME],
    ["an empty glob becomes *", "evil", "  ", "r", null],
    [">= with a blank passes", "evil", ">= 1.2.3", "r", null],
    ["a pre-release suffix passes", "evil", "1.2.3-beta.1", "r", null],
    ["a build suffix passes", "evil", "<=1.5.0+build", "r", null],
    ["two numbers are refused", "evil", "1.2", "r", TEXT_BAD_GLOB],
    ["a tilde is refused", "evil", "~1.2.3", "r", TEXT_BAD_GLOB],
    ["an empty reason is refused", "evil", "*", "   ", TEXT_BAD_REASON],
    ["512 characters pass", "evil", "*", "r".repeat(512), null],
    ["513 characters are refused", "evil", "*", "r".repeat(513), TEXT_BAD_REASON],
  ])("%s", (_name, pluginName, glob, reason, error) => {
    const checked = checkBlocklistEntry(pluginName, glob, reason);
    expect(checked.ok ? null : checked.error).toBe(error);
  });

  it("answers the trimmed entry", () => {
    expect(checkBlocklistEntry(" evil ", "", " 偷数据 ")).toEqual({ ok: true, entry: { pluginName: "evil", versionGlob: "*", reason: "偷数据" } });
  });
});

describe("upload files", () => {
  it.each<[string, number, string | null]>([
    ["PLUGIN.ZIP", 10, null],
    ["plugin.tar.gz", 10, TEXT_NOT_ZIP],
    ["big.zip", UPLOAD_LIMIT_BYTES, null],
    ["big.zip", UPLOAD_LIMIT_BYTES + 1, "文件超过 50.00 MB 上限"],
  ])("%s of %i bytes", (name, size, error) => {
    expect(checkUploadFile(name, size)).toBe(error);
  });

  it.each<[number, string]>([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024, "1.00 MB"],
    [UPLOAD_LIMIT_BYTES, "50.00 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it("computes the lower-case SHA-256 and treats a digest in upper case as a mismatch", async () => {
    const local = await sha256Hex(new TextEncoder().encode("abc"));
    expect(local).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(digestMismatch(local, local)).toBeNull();
    expect(digestMismatch(null, "x")).toBeNull();
    expect(digestMismatch(local, local.toUpperCase())).toBe("服务端 SHA256 跟本地不一致！本地=ba7816bf8f01… 服务端=BA7816BF8F01…");
  });
});
