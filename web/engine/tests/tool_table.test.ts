import { afterEach, describe, expect, it } from "vitest";
import type { QueryEngine } from "../engine";
import type { Tool } from "../tool";
import {
  buildFixedTools,
  createCurrentToolList,
  registerToolRow,
  TOOL_NAME_ORDER,
  TOOL_ROWS,
  unregisterToolRow,
  type McpToolEntry,
  type ToolRow,
  type ToolTableDeps,
} from "../tool_table";
import { testTool, toolTableDeps } from "./helpers";

const tool = (name: string, extra: Partial<Tool> = {}): Tool => ({ ...testTool(name).tool, ...extra });

const deps = toolTableDeps;

/** True when every name of `names` appears in `order`, in that order. */
function isSubsequence(names: string[], order: readonly string[]): boolean {
  let at = 0;
  for (const name of names) {
    const found = order.indexOf(name, at);
    if (found < 0) return false;
    at = found + 1;
  }
  return true;
}

const registered: ToolRow[] = [];
function register(row: ToolRow, build: (d: ToolTableDeps) => Tool[], asksApproval?: boolean) {
  registered.push(row);
  registerToolRow(row, asksApproval ? { build, asksApproval } : { build });
}

afterEach(() => {
  for (const row of registered.splice(0)) unregisterToolRow(row);
});

describe("tool table", () => {
  it("builds rows in table order whatever the registration order, sidecar tools in their slot", async () => {
    await import("../../chat/assembly/current_time_tool");
    register("tool_search", () => [tool("tool_search")]);
    register("file_tools", () => [tool("read_file"), tool("write_file")]);
    register("agent", () => [tool("agent")]);
    const given: string[] = [];
    register("task_tools", (d) => (given.push(d.conversationId), [tool("task_create"), tool("task_list")]));
    const sidecar = [tool("py__pdf_extract_text"), tool("py__data_query")];
    const names = buildFixedTools(deps({ sidecarTools: sidecar })).tools.map((t) => t.name);
    expect(names).toEqual(["get_current_time", "read_file", "write_file", "task_create", "task_list", "py__pdf_extract_text", "py__data_query", "agent", "tool_search"]);
    expect(given).toEqual(["conv_1"]);
    const withoutSidecar = names.filter((n) => !n.startsWith("py__"));
    expect(isSubsequence(withoutSidecar, TOOL_NAME_ORDER)).toBe(true);
    expect(isSubsequence(["tool_search", "get_current_time"], TOOL_NAME_ORDER)).toBe(false);
  });

  it("the name order follows the rows", () => {
    expect(TOOL_ROWS[0]).toBe("get_current_time");
    expect(TOOL_ROWS.at(-1)).toBe("tool_search");
    expect(TOOL_NAME_ORDER).toHaveLength(58);
    expect(new Set(TOOL_NAME_ORDER).size).toBe(TOOL_NAME_ORDER.length);
    expect(() => registerToolRow("sidecar_tools", { build: () => [] })).toThrow();
  });

  it("leaves out a row that asks for approval while the turn has no permission service", () => {
    register("bash", () => [tool("bash", { isDestructive: true })], true);
    expect(buildFixedTools(deps()).tools.map((t) => t.name)).not.toContain("bash");
    const service = { request: () => Promise.resolve({ allowed: true }), getMode: () => "default" as const };
    expect(buildFixedTools(deps({ permissionService: service })).tools.map((t) => t.name)).toContain("bash");
  });

  it("hands the engine to the rows that attach to it, with the tools they built", () => {
    const seen: unknown[][] = [];
    registerToolRow("agent", {
      build: () => [tool("agent")],
      attach: (built, engine, current) => seen.push([built.map((t) => t.name), engine, current().length]),
    });
    registered.push("agent");
    const fixed = buildFixedTools(deps());
    expect(seen).toEqual([]);
    const engine = {} as QueryEngine;
    fixed.attach(engine, () => fixed.tools);
    expect(seen).toEqual([[["agent"], engine, fixed.tools.length]]);
    expect(seen[0]![1]).toBe(engine);
  });
});

describe("current tool list", () => {
  it("is the same object while the MCP tools stay the same, a new one with the wrappers last when they change", () => {
    const fixed = [tool("get_current_time"), tool("tool_search")];
    const none = createCurrentToolList(fixed);
    expect(none()).toBe(none());
    expect(none().map((t) => t.name)).toEqual(["get_current_time", "tool_search"]);

    let entries: McpToolEntry[] = [];
    const current = createCurrentToolList(fixed, {
      listTools: () => entries,
      wrap: (e) => tool(`mcp__${e.serverName}__${e.toolName}`, { isDeferred: true }),
    });
    const first = current();
    expect(current()).toBe(first);
    entries = [
      { serverName: "fs", toolName: "read" },
      { serverName: "fs", toolName: "write" },
    ];
    const second = current();
    expect(second).not.toBe(first);
    expect(second.map((t) => t.name)).toEqual(["get_current_time", "tool_search", "mcp__fs__read", "mcp__fs__write"]);
    entries = [...entries];
    expect(current()).toBe(second);
    entries = [{ serverName: "fs", toolName: "read" }];
    expect(current().map((t) => t.name).slice(2)).toEqual(["mcp__fs__read"]);
  });
});
