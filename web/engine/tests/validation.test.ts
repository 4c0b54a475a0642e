import { describe, expect, it } from "vitest";
import { z } from "zod";
import { deferredToolsSection, toJsonSchema, toolDefinitionsFor } from "../tool";
import { formatPath, validateToolInput } from "../validation";
import { testTool } from "./helpers";

const schema = z.strictObject({
  path: z.string().min(1).describe("文件路径"),
  mode: z.enum(["read", "write"]).optional(),
  limit: z.number().int().min(1).max(100).optional(),
  tags: z.array(z.string()).min(1).max(2).optional(),
  name: z.string().max(3).optional(),
  email: z.email().optional(),
  rows: z.array(z.strictObject({ name: z.string() })).optional(),
  ratio: z.number().refine((n) => n !== 0.5, "ratio 不能是 0.5").optional(),
});

function problem(args: Record<string, unknown>, s: Parameters<typeof validateToolInput>[1] = schema): string {
  const result = validateToolInput("read_file", s, args);
  if (result.ok) throw new Error("expected a problem");
  return result.problem;
}

const one = (line: string) => `read_file failed due to the following issue:\n${line}`;

describe("validation texts of a validator schema", () => {
  it.each([
    [{}, "The required parameter `path` is missing"],
    [{ path: "a", extra: 1 }, "An unexpected parameter `extra` was provided"],
    [{ path: 5 }, "The parameter `path` type is expected as `string` but provided as `number`"],
    [{ path: "a", limit: 1.5 }, "The parameter `limit` type is expected as `integer` but provided as `number`"],
    [{ path: "a", tags: "x" }, "The parameter `tags` type is expected as `array` but provided as `string`"],
    [{ path: null }, "The parameter `path` type is expected as `string` but provided as `null`"],
    [{ path: "a", mode: "delete" }, "The parameter `mode` has an invalid value (allowed: read, write)"],
    [{ path: "" }, "The parameter `path` is too short (minimum length 1)"],
    [{ path: "a", name: "abcd" }, "The parameter `name` is too long (maximum length 3)"],
    [{ path: "a", tags: [] }, "The parameter `tags` has too few items (minimum 1)"],
    [{ path: "a", tags: ["a", "b", "c"] }, "The parameter `tags` has too many items (maximum 2)"],
    [{ path: "a", limit: 0 }, "The parameter `limit` is too small (minimum 1)"],
    [{ path: "a", limit: 101 }, "The parameter `limit` is too large (maximum 100)"],
    [{ path: "a", email: "nope" }, "The parameter `email` does not match expected format `email`"],
    [{ path: "a", rows: [{ name: "x" }, { name: "y" }, {}] }, "The required parameter `rows[2].name` is missing"],
    [{ path: "a", rows: [{ name: "x", v: 1 }] }, "An unexpected parameter `rows[0].v` was provided"],
    [{ path: "a", ratio: 0.5 }, "The parameter `ratio` ratio 不能是 0.5"],
  ])("%j", (args, line) => {
    expect(problem(args)).toBe(one(line));
  });

  it("orders missing, undeclared, wrong type, then the rest, under the plural header", () => {
    expect(problem({ mode: "x", limit: "3", extra: true, more: 1 })).toBe(
      "read_file failed due to the following issues:\n" +
        "The required parameter `path` is missing\n" +
        "An unexpected parameter `extra` was provided\n" +
        "An unexpected parameter `more` was provided\n" +
        "The parameter `limit` type is expected as `number` but provided as `string`\n" +
        "The parameter `mode` has an invalid value (allowed: read, write)",
    );
  });

  it("gives two lines for two missing parameters", () => {
    const two = z.strictObject({ a: z.string(), b: z.number() });
    expect(problem({}, two)).toBe(
      "read_file failed due to the following issues:\nThe required parameter `a` is missing\nThe required parameter `b` is missing",
    );
  });

  it("reports unparsable arguments before anything else", () => {
    expect(problem({ _parseError: "Unexpected end of JSON input" })).toBe("invalid JSON — Unexpected end of JSON input");
  });

  it("hands the tool the validator's output, defaults filled in", () => {
    const withDefault = z.strictObject({ path: z.string(), offset: z.number().default(0) });
    expect(validateToolInput("t", withDefault, { path: "a" })).toEqual({ ok: true, value: { path: "a", offset: 0 } });
  });
});

describe("validation of a plain JSON Schema", () => {
  const plain = {
    type: "object",
    properties: { q: { type: "string" }, n: { type: "integer" }, x: { type: "number" }, list: { type: "array" }, o: { type: "object" }, free: {} },
    required: ["q", "n"],
  };

  it("checks required names and the declared types of top-level arguments only", () => {
    expect(problem({ n: 1.5, x: "1", list: {}, o: null, free: 1, undeclared: 3, _parseError: undefined }, plain)).toBe(
      "read_file failed due to the following issues:\n" +
        "The required parameter `q` is missing\n" +
        "The parameter `n` type is expected as `integer` but provided as `number`\n" +
        "The parameter `x` type is expected as `number` but provided as `string`\n" +
        "The parameter `list` type is expected as `array` but provided as `object`",
    );
  });

  it("passes matching arguments unchanged", () => {
    const args = { q: "a", n: 2, x: 1.5, list: [], o: {}, nested: { deep: 1 } };
    expect(validateToolInput("t", plain, args)).toEqual({ ok: true, value: args });
  });
});

describe("paths", () => {
  it("joins keys with dots and writes positions in brackets", () => {
    expect(formatPath(["rows", 2, "name"])).toBe("rows[2].name");
    expect(formatPath([0, "a"])).toBe("[0].a");
    expect(formatPath([])).toBe("");
  });
});

describe("tool definitions", () => {
  it("converts a validator schema to a closed draft 2020-12 JSON Schema with descriptions and bounds", () => {
    const json = toJsonSchema(schema);
    expect(json).toMatchObject({
      $schema: "https://json-schema.org/draft/2020-12/schema",
      type: "object",
      required: ["path"],
      additionalProperties: false,
      properties: {
        path: { type: "string", minLength: 1, description: "文件路径" },
        limit: { type: "integer", minimum: 1, maximum: 100 },
        mode: { enum: ["read", "write"] },
      },
    });
  });

  it("passes a plain JSON Schema on unchanged and leaves out deferred tools until discovered", () => {
    const plainSchema = { type: "object", properties: { q: { type: "string" } } };
    const a = testTool("a", { inputSchema: z.strictObject({ x: z.string() }) }).tool;
    const m = testTool("mcp__srv__q", { inputSchema: plainSchema, isDeferred: true }).tool;
    const b = testTool("b").tool;
    expect(toolDefinitionsFor([a, m, b], new Set()).map((d) => d.name)).toEqual(["a", "b"]);
    const withM = toolDefinitionsFor([a, m, b], new Set(["mcp__srv__q"]));
    expect(withM.map((d) => d.name)).toEqual(["a", "mcp__srv__q", "b"]);
    expect(withM[1]!.parametersJsonSchema).toBe(plainSchema);
    expect(withM[1]!.description).toBe("mcp__srv__q for tests");
  });

  it("lists the deferred tools not yet loaded in one section", () => {
    const tools = [testTool("mcp__a__x", { isDeferred: true }).tool, testTool("mcp__b__y", { isDeferred: true }).tool, testTool("c").tool];
    expect(deferredToolsSection(tools, new Set(["mcp__b__y"]))).toBe(
      "<available-deferred-tools>\n以下工具存在但 schema 尚未加载。使用 tool_search 并指定 'select:工具名' 加载后才能调用:\nmcp__a__x\n</available-deferred-tools>",
    );
    expect(deferredToolsSection(tools, new Set(["mcp__a__x", "mcp__b__y"]))).toBeNull();
  });
});
