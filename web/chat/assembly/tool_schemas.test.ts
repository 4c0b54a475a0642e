import { expect, it } from "vitest";
import { toolDefinitionsFor } from "../../engine/tool";
import { buildFixedTools, type ToolTableDeps } from "../../engine/tool_table";
import { toolTableDeps } from "../../engine/tests/helpers";
import ".";

// Every turn builds its tools afresh; a tool whose input schema is a new object
// each time has its JSON Schema converted again for every request.
it("every chat tool keeps its input schema and its converted JSON Schema from one turn's tool set to the next", () => {
  const permissionService = { request: () => Promise.resolve({ allowed: true }), getMode: () => "default" as const };
  const deps = (conversationId: string) =>
    toolTableDeps({ conversationId, permissionService, locator: { ensureWorkdir: () => Promise.resolve("/tmp") } as unknown as ToolTableDeps["locator"] });
  const first = buildFixedTools(deps("conv_1")).tools;
  const second = buildFixedTools(deps("conv_2")).tools;
  expect(second.map((t) => t.name)).toEqual(first.map((t) => t.name));
  expect(first.length).toBeGreaterThan(40);

  const rebuilt = first.filter((tool, i) => tool.inputSchema !== second[i]!.inputSchema).map((t) => t.name);
  expect(rebuilt).toEqual([]);
  const firstDefinitions = toolDefinitionsFor(first, new Set(first.map((t) => t.name)));
  const secondDefinitions = toolDefinitionsFor(second, new Set(second.map((t) => t.name)));
  const reconverted = firstDefinitions.filter((d, i) => d.parametersJsonSchema !== secondDefinitions[i]!.parametersJsonSchema).map((d) => d.name);
  expect(reconverted).toEqual([]);
});
