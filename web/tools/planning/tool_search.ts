// `tool_search`: loads the schemas of deferred tools, by name ("select:a,b") or
// by keywords scored against the tools' names and descriptions.
import { z } from "zod";
import { toJsonSchema, toolEvents, type Tool } from "../../engine/tool";

const DESCRIPTION = `Fetch the full schema of deferred tools so they can be called.
Deferred tools appear by name only in the <available-deferred-tools> system context; they cannot be called until their schema has been fetched with this tool.

Query forms:
- "select:tool_name" loads one tool by exact name.
- "select:tool1,tool2" loads several at once.
- A keyword search such as "excel spreadsheet read" ranks tools by name and description.
- "+slack send": a term that must appear in the tool name, the other terms ranking the results.

## When NOT to use
- The tool is already loaded (its schema is in your tool list).
- For real work: this tool only loads schemas, it does nothing else.
- When the deferred tool list is empty.`;

const MAX_KEYWORD_MATCHES = 5;

function listing(deferred: readonly Tool[]): string {
  return ["可用的延迟工具:", ...deferred.map((t) => t.name)].join("\n");
}

function nameParts(name: string): string[] {
  return name.toLowerCase().replace(/_{2,}/g, "_").split("_");
}

/** The deferred tools a keyword query ranks, best first, at most five. */
export function rankByKeywords(query: string, deferred: readonly Tool[]): Tool[] {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  const scored = deferred.map((tool, index) => {
    const parts = nameParts(tool.name);
    const description = tool.description.toLowerCase().slice(0, 300);
    let score = 0;
    for (const term of terms) {
      if (parts.some((p) => p.includes(term))) score += 10;
      if (description.includes(term)) score += 2;
    }
    return { tool, index, score };
  });
  return scored
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .slice(0, MAX_KEYWORD_MATCHES)
    .map((s) => s.tool);
}

const TOOL_SEARCH_INPUT = z.object({
  query: z.string().describe('Tool name(s) to load ("select:name" or "select:n1,n2") or keyword query ("excel read cells").'),
});

export function createToolSearchTool(deferredTools: () => Tool[]): Tool {
  return {
    name: "tool_search",
    description: DESCRIPTION,
    inputSchema: TOOL_SEARCH_INPUT,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 30000,
    requiresApproval: () => Promise.resolve(false),
    call(input, ctx) {
      const query = typeof input.query === "string" ? input.query.trim() : "";
      if (!query) return toolEvents({ type: "final", content: "InputValidationError: query 不能为空", isError: true });
      const deferred = deferredTools();
      let matches: Tool[];
      if (query.toLowerCase().startsWith("select:")) {
        const names = query
          .slice(7)
          .split(",")
          .map((n) => n.trim())
          .filter(Boolean);
        matches = deferred.filter((t) => names.includes(t.name));
        if (matches.length === 0) {
          const missing = names.filter((n) => !deferred.some((t) => t.name === n));
          return toolEvents({ type: "final", content: `未找到工具:${missing.join(", ")}。\n${listing(deferred)}`, isError: true });
        }
      } else {
        matches = rankByKeywords(query, deferred);
        if (matches.length === 0) {
          return toolEvents({ type: "final", content: `没有匹配 "${query}" 的工具。\n${listing(deferred)}`, isError: false });
        }
      }
      for (const tool of matches) ctx.discoveredTools.add(tool.name);
      const functions = matches.map(
        (t) => `<function>${JSON.stringify({ name: t.name, description: t.description, parameters: toJsonSchema(t.inputSchema) })}</function>`,
      );
      return toolEvents({
        type: "final",
        content: [`找到 ${matches.length} 个工具的 schema(可直接调用):`, "", "<functions>", ...functions, "</functions>"].join("\n"),
        isError: false,
      });
    },
  };
}
