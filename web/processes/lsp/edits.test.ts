import { describe, expect, it } from "vitest";
import { toJsonSchema } from "../../engine/tool";
import { applyTextEdits, isAtOrBelow, type LspTextEdit } from "./edits";
import { lspInputSchema } from "./lsp_tool";

const at = (line: number, character: number, endLine = line, endCharacter = character) => ({
  start: { line, character },
  end: { line: endLine, character: endCharacter },
});

describe("applyTextEdits", () => {
  it.each<[string, string, LspTextEdit[], string]>([
    ["a CRLF text keeps CRLF, the final one stays", "a\r\nb\r\n", [{ range: at(0, 0, 0, 1), newText: "A" }], "A\r\nb\r\n"],
    ["new lines in a CRLF text get CRLF", "a\r\nb", [{ range: at(0, 1, 1, 0), newText: "\nx\n" }], "a\r\nx\r\nb"],
    ["a text takes the line break of its first line", "a\nb\r\nc\n", [{ range: at(0, 0, 0, 1), newText: "A" }], "A\nb\nc\n"],
    ["two insertions at one spot: the second ends up first", "a\n", [{ range: at(0, 0), newText: "X" }, { range: at(0, 0), newText: "Y" }], "YXa\n"],
    ["edits apply from the end, so earlier positions hold", "one two\n", [{ range: at(0, 0, 0, 3), newText: "1" }, { range: at(0, 4, 0, 7), newText: "2" }], "1 2\n"],
    ["an edit across lines joins them", "ab\ncd\nef", [{ range: at(0, 1, 2, 1), newText: "-" }], "a-f"],
    ["new text with line breaks splits again", "ab", [{ range: at(0, 1, 0, 1), newText: "\r\nx\n" }], "a\nx\nb"],
    ["a start line past the end or below 0 is skipped", "a\n", [{ range: at(5, 0), newText: "Z" }, { range: at(-1, 0), newText: "Z" }], "a\n"],
    ["an end line past the end counts as empty", "ab\ncd", [{ range: at(1, 1, 9, 0), newText: "!" }], "ab\nc!"],
    ["characters are UTF-16 code units", "😀x\n", [{ range: at(0, 2, 0, 3), newText: "y" }], "😀y\n"],
    ["no final line break is added to a text without one", "a\nb", [{ range: at(1, 0, 1, 1), newText: "B" }], "a\nB"],
  ])("%s", (_name, text, edits, expected) => {
    expect(applyTextEdits(text, edits)).toBe(expected);
  });
});

describe("isAtOrBelow", () => {
  it.each([
    ["/ws/app", "/ws/app", true],
    ["/ws/app", "/ws/app/src/x.ts", true],
    ["/ws/app/", "/ws/app/x.ts", true],
    ["/ws/app", "/ws/app2/x.ts", false],
    ["/ws/app", "/ws/App/x.ts", false],
    ["/ws/app", "/ws", false],
  ])("%s holds %s: %s", (root, candidate, inside) => {
    expect(isAtOrBelow(root, candidate)).toBe(inside);
  });
});

describe("the lsp input schema", () => {
  it.each([
    [{ action: "hover", path: "a.c", line: 0, character: 1 }, false],
    [{ action: "formatting", path: "a.c", tab_size: 17 }, false],
    [{ action: "formatting", path: "a.c", tab_size: 16, insert_spaces: false }, true],
    [{ action: "hover", path: "a.c", line: 1.5, character: 1 }, false],
    [{ action: "jump" }, false],
    [{ action: "languages", extra: 1 }, false],
    [{ action: "languages" }, true],
  ])("%j passes: %s", (input, passes) => {
    expect(lspInputSchema.safeParse(input).success).toBe(passes);
  });

  it("describes the fields to the model and admits no others", () => {
    const schema = toJsonSchema(lspInputSchema) as { properties: Record<string, { description?: string }>; additionalProperties: boolean; required: string[] };
    expect(schema.additionalProperties).toBe(false);
    expect(schema.required).toEqual(["action"]);
    expect(schema.properties.path?.description).toBe("相对当前工作空间的文件路径（除 languages / workspaceSymbol 外必填）");
    expect(schema.properties.action?.description).toBeUndefined();
  });
});
