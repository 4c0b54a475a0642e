// `read_tool_result`: reads a persisted tool result, whole or in slices.
import { z } from "zod";
import { toolEvents, type Tool } from "../tool";
import { errorMessage } from "../../shell/api/errors";

export const READ_TOOL_RESULT_MAX_CHARS = 50_000;
export const EMPTY_FILEPATH_TEXT = "filepath 不能为空";

/** What the tool needs of the storage. */
export interface ToolResultReader {
  readSlice(args: { filepath: string; offset?: number; length?: number }): Promise<string>;
}

const DESCRIPTION = `Read the full content, or a slice, of a tool result that was too large to inline and was persisted to disk.
Use it when an earlier tool result came back as a <persisted-output> preview and the preview is not enough.

- filepath: copy it exactly from the line of that <persisted-output> block that names the persisted file ("完整内容已落盘:<path>", or for an output cut at the file's cap "…之后的输出未保存:<path>"; such a file holds only the start of the output). Never make up a path.
- By default the whole file is read; offset and length fetch a slice.
- At most ${READ_TOOL_RESULT_MAX_CHARS} characters come back per call; page through larger files with offset.

## When NOT to use
- No <persisted-output> block is in scope.
- The full content was already read.`;

const inputSchema = z.strictObject({
  filepath: z.string().describe('工具结果文件路径,来自前面 <persisted-output> 块标注的"完整内容已落盘:<path>"(或截断时的"之后的输出未保存:<path>")'),
  offset: z.number().int().min(0).optional().describe("从第几个字符开始读(0 起;默认 0)"),
  length: z
    .number()
    .int()
    .min(1)
    .max(READ_TOOL_RESULT_MAX_CHARS)
    .optional()
    .describe(`最多读多少字符(默认读到结尾,但不超过 ${READ_TOOL_RESULT_MAX_CHARS})`),
});

export function createReadToolResultTool(storage: ToolResultReader): Tool {
  return {
    name: "read_tool_result",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: READ_TOOL_RESULT_MAX_CHARS,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      const filepath = typeof input.filepath === "string" ? input.filepath.trim() : "";
      return Promise.resolve(filepath === "" ? { allowed: false, denyReason: EMPTY_FILEPATH_TEXT } : { allowed: true });
    },
    async *call(input) {
      const args: { filepath: string; offset?: number; length?: number } = { filepath: String(input.filepath).trim() };
      if (typeof input.offset === "number") args.offset = input.offset;
      if (typeof input.length === "number") args.length = input.length;
      try {
        yield* toolEvents({ type: "final", content: await storage.readSlice(args), isError: false });
      } catch (err) {
        yield* toolEvents({ type: "final", content: `读取失败:${errorMessage(err)}`, isError: true });
      }
    },
  };
}
