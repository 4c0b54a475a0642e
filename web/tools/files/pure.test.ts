import { describe, expect, it } from "vitest";
import { decodeFile, detectEncoding, encodeText, formatByteSize, formatLineNumbered, sniffBinaryType } from "./codec";
import { compileGlob } from "./glob";
import { FileReadStateCache } from "./read_state";
import { countOccurrences, findEditTarget, foldQuotes, restyleQuotes } from "./write_tools";

describe("compileGlob", () => {
  it.each([
    { glob: "**/*.csv", path: "x.csv", ok: true },
    { glob: "**/*.csv", path: "data/y.csv", ok: true },
    { glob: "**/*.csv", path: "a/b/c/y.csv", ok: true },
    { glob: "src/**/index.ts", path: "src/index.ts", ok: true },
    { glob: "src/**/index.ts", path: "src/a/b/index.ts", ok: true },
    { glob: "*.csv", path: "data/y.csv", ok: false },
    { glob: "a**z", path: "ab/cd/z", ok: true },
    { glob: "assets/**", path: "assets/img/a.png", ok: true },
    { glob: "*", path: "a/b", ok: false },
    { glob: "?.txt", path: "a.txt", ok: true },
    { glob: "a?b", path: "a/b", ok: false },
    { glob: "*.{md,txt}", path: "notes.txt", ok: true },
    { glob: "*.{md,txt}", path: "notes.csv", ok: false },
    { glob: "**/{Dockerfile,*.dockerfile}", path: "svc/api.dockerfile", ok: true },
    { glob: "**/{Dockerfile,*.dockerfile}", path: "Dockerfile", ok: true },
    { glob: "**/{Makefile,*.mk}", path: "lib/rules.mk", ok: true },
    { glob: "{a?,b}.txt", path: "ax.txt", ok: true },
    { glob: "a.b", path: "axb", ok: false },
    { glob: "a+(b)|c[d]\\^$.txt", path: "a+(b)|c[d]\\^$.txt", ok: true },
    { glob: "[ab].txt", path: "a.txt", ok: false },
  ])("$glob against $path → $ok", ({ glob, path, ok }) => {
    const regex = compileGlob(glob);
    expect(regex).not.toBeNull();
    expect(regex!.test(path)).toBe(ok);
  });

  it("refuses an unclosed brace", () => {
    expect(compileGlob("*.{ts,tsx")).toBeNull();
  });
});

const bytes = (...values: number[]) => new Uint8Array(values);

describe("codec", () => {
  const text = "héllo\r\n世界 😀\n";
  it.each(["utf-8", "utf-8-bom", "utf-16le", "utf-16be"] as const)("round-trips %s byte for byte", (kind) => {
    const encoded = encodeText(text, kind);
    expect(detectEncoding(encoded)).toBe(kind);
    const decoded = decodeFile(encoded)!;
    expect(decoded).toEqual({ kind, text: "héllo\n世界 😀\n", lineEnding: "crlf" });
    expect(Array.from(encodeText(text, decoded.kind))).toEqual(Array.from(encoded));
  });

  it("writes the marks and the UTF-16 units in their byte order", () => {
    const of = (kind: Parameters<typeof encodeText>[1]) => Array.from(encodeText("A", kind));
    expect(of("utf-16le")).toEqual([0xff, 0xfe, 0x41, 0x00]);
    expect(of("utf-16be")).toEqual([0xfe, 0xff, 0x00, 0x41]);
    expect(of("utf-8-bom")).toEqual([0xef, 0xbb, 0xbf, 0x41]);
    expect(of("utf-8")).toEqual([0x41]);
  });

  it("refuses invalid UTF-8 and records LF files as lf", () => {
    expect(decodeFile(bytes(0x61, 0xff, 0x62))).toBeNull();
    expect(decodeFile(bytes(0x61, 0x0a))?.lineEnding).toBe("lf");
    expect(detectEncoding(bytes(0xff))).toBe("utf-8");
  });

  it("numbers lines in six columns, counting the empty piece after a final break", () => {
    expect(formatLineNumbered("a\nb\n")).toBe("     1→a\n     2→b\n     3→");
    expect(formatLineNumbered("x\r\ny", 1234567)).toBe("1234567→x\n1234568→y");
    expect(formatLineNumbered("")).toBe("");
  });

  it.each([
    { n: 0, text: "0 B" },
    { n: 1023, text: "1023 B" },
    { n: 1536, text: "1.5 KB" },
    { n: 10 * 1024 * 1024, text: "10.0 MB" },
  ])("formatByteSize($n) = $text", ({ n, text }) => {
    expect(formatByteSize(n)).toBe(text);
  });

  it.each([
    { path: "x.bin", head: [0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0], type: "image/png" },
    { path: "photo.png", head: [0x25, 0x50, 0x44, 0x46, 0x2d, 0x31, 0x2e, 0x37], type: "application/pdf" },
    { path: "a.docx", head: [0x50, 0x4b, 0x03, 0x04, 0, 0, 0, 0], type: "application/zip(含 office docx 系列)" },
    { path: "a.webp", head: [0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x45, 0x42, 0x50], type: "image/webp" },
    { path: "tool", head: [0x7f, 0x45, 0x4c, 0x46, 2, 1, 1, 0], type: "application/x-elf" },
    { path: "short.JPG", head: [0xff, 0xd8, 0xff], type: "image/jpeg" },
    { path: "lib.so", head: [1, 2, 3, 4, 5, 6, 7, 8], type: "application/x-sharedlib" },
    { path: "noext", head: [1, 2, 3, 4, 5, 6, 7, 8], type: null },
  ])("sniffs $path as $type", ({ path, head, type }) => {
    expect(sniffBinaryType(path, bytes(...head))).toBe(type);
  });
});

describe("FileReadStateCache", () => {
  const state = (content: string) => ({ mtime: 1, content, partial: false, originalLineEnding: "lf" as const });

  it("drops the least recently used entries past its character budget", () => {
    const cache = new FileReadStateCache(10);
    cache.set("/a", state("aaaa"));
    cache.set("/b", state("bbbb"));
    cache.get("/a");
    cache.set("/c", state("cccc"));
    expect([cache.get("/a")?.content, cache.get("/b"), cache.get("/c")?.content]).toEqual(["aaaa", undefined, "cccc"]);
    expect(cache.chars).toBe(8);
    cache.set("/big", state("x".repeat(20)));
    expect([cache.size, cache.chars]).toEqual([1, 20]);
    cache.set("/big", state("y"));
    expect(cache.chars).toBe(1);
  });
});

describe("edit matching", () => {
  it("folds typographic quotes and keeps the file's own characters", () => {
    const text = "He said \u201chello\u201d and it\u2019s fine";
    expect(foldQuotes(text)).toBe("He said \"hello\" and it's fine");
    expect(findEditTarget(text, '"hello" and it\'s')).toEqual({ found: "\u201chello\u201d and it\u2019s", folded: true });
    expect(findEditTarget(text, "said")).toEqual({ found: "said", folded: false });
    expect(findEditTarget(text, "absent")).toBeNull();
  });

  it.each([
    { found: "\u201cx\u201d", replacement: '"a" ("b") \u2014"c"', out: "\u201ca\u201d (\u201cb\u201d) \u2014\u201cc\u201d" },
    { found: "\u2018x\u2019", replacement: "'it's' ['y']", out: "\u2018it\u2019s\u2019 [\u2018y\u2019]" },
    { found: "\u201cx\u201d", replacement: "don't", out: "don't" },
    { found: "\u2019", replacement: 'say "x"', out: 'say "x"' },
  ])("restyles $replacement", ({ found, replacement, out }) => {
    expect(restyleQuotes(found, replacement)).toBe(out);
  });

  it("counts non-overlapping occurrences", () => {
    expect(countOccurrences("aaaa", "aa")).toBe(2);
    expect(countOccurrences("abcabc", "abc")).toBe(2);
    expect(countOccurrences("abc", "x")).toBe(0);
  });
});
