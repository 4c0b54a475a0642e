// `notebook_edit`: lists, reads and changes the cells of a Jupyter notebook in the working
// folder. The notebook is parsed, changed in memory and written back whole; it never runs.
import { z } from "zod";
import type { Tool, ToolEvent } from "../../engine/tool";
import type { WorkdirFiles } from "../../engine/workdir_files";
import { isJsonObject, parseOrderedJson, stringifyOrderedJson, type JsonObject, type JsonValue } from "./ordered_json";

export const MAX_NOTEBOOK_BYTES = 50 * 1024 * 1024;
export const MAX_NOTEBOOK_CELLS = 5000;
export const PREVIEW_LENGTH = 80;

const CELL_TYPES = ["code", "markdown", "raw"] as const;

const DESCRIPTION = [
  "Reads and edits cells of a Jupyter `.ipynb` notebook.",
  "",
  "Fields:",
  "- `path` (required): relative path inside the conversation working directory; must end `.ipynb`",
  "- `action` (required): `list` / `read` / `replace` / `insert` / `delete`",
  "- `index` (required for read/replace/insert/delete): cell index, **0-based**",
  "- `cell_type` (required for `insert`): `code` / `markdown` / `raw`",
  "- `source` (required for `replace` / `insert`): the new cell content",
  "",
  "Action semantics:",
  "- `list` — list every cell's `cell_type` + first 80 char preview",
  "- `read` — read the full source at `index` (plus output summary)",
  "- `replace` — replace `index`'s source (clears its outputs)",
  "- `insert` — insert a new cell at `index`; existing cells from `index` onwards shift down",
  "- `delete` — delete the cell at `index`",
  "",
  "## When NOT to use",
  "- ❌ Running a cell — YQ doesn't execute notebooks; ask the user to run in Jupyter",
  "- ❌ Editing notebook metadata (kernelspec etc.) — use `read_file` + `write_file` on the JSON directly",
  "- ❌ Non-`.ipynb` files — use `read_file` / `edit_file` / `write_file`",
].join("\n");

/** A cell, its keys in the file's order. */
type Cell = JsonObject;
/** The notebook as read: its keys in the file's order, numbers as written, and whether the text ended in a line break. */
interface Notebook {
  root: JsonObject;
  cells: JsonValue[];
  finalNewline: boolean;
}

export function joinCellSource(source: unknown): string {
  if (Array.isArray(source)) return source.map((piece) => (typeof piece === "string" ? piece : "")).join("");
  return typeof source === "string" ? source : "";
}

/** Lines that keep their "\n", so joining them gives the text back; "" is no line at all. */
export function splitCellSource(text: string): string[] {
  if (text === "") return [];
  const pieces = text.split("\n");
  return pieces.map((piece, i) => (i < pieces.length - 1 ? piece + "\n" : piece));
}

/**
 * The notebook as written: one space per level, keys and number literals as the file had
 * them, and a final line break when the file ended in one.
 */
export function serializeNotebook(notebook: Notebook): string {
  return stringifyOrderedJson(notebook.root, 1) + (notebook.finalNewline ? "\n" : "");
}

/** Notebooks of format 4.5 and later give every cell an id (nbformat's cell-id rule). */
function wantsCellIds(root: JsonObject): boolean {
  const major = Number(root.get("nbformat") ?? 0);
  const minor = Number(root.get("nbformat_minor") ?? 0);
  return major > 4 || (major === 4 && minor >= 5);
}

/** A cell id of 8 hex digits that no cell of the notebook has. */
function newCellId(cells: readonly JsonValue[]): string {
  const taken = new Set(cells.map((cell) => (isJsonObject(cell) ? cell.get("id") : undefined)));
  for (;;) {
    const id = crypto.randomUUID().replace(/-/g, "").slice(0, 8);
    if (!taken.has(id)) return id;
  }
}

/** The file calls of the tool, made through the context's working-folder calls. */
export interface NotebookFiles {
  exists(p: string, files: WorkdirFiles): Promise<boolean>;
  size(p: string, files: WorkdirFiles): Promise<number>;
  read(p: string, files: WorkdirFiles): Promise<string>;
  write(p: string, text: string, files: WorkdirFiles): Promise<void>;
}

const contextFiles: NotebookFiles = {
  exists: (p, files) => files.exists(p),
  size: async (p, files) => (await files.stat(p)).size,
  read: (p, files) => files.readTextFile(p),
  write: (p, text, files) => files.writeTextFile(p, text),
};

const fail = (content: string): ToolEvent => ({ type: "final", content, isError: true });
const done = (content: string): ToolEvent => ({ type: "final", content, isError: false });

function parseNotebook(text: string): Notebook | string {
  let parsed: JsonValue;
  try {
    parsed = parseOrderedJson(text);
  } catch (err) {
    return err instanceof Error ? err.message : String(err);
  }
  const cells = isJsonObject(parsed) ? parsed.get("cells") : undefined;
  if (!isJsonObject(parsed) || !Array.isArray(cells)) return "不是合法 .ipynb（缺 cells 数组）";
  if (cells.length > MAX_NOTEBOOK_CELLS) {
    return `cell 数过多(${cells.length} > ${MAX_NOTEBOOK_CELLS})。结构异常或非交互编辑场景,改用 bash python + nbformat 处理。`;
  }
  return { root: parsed, cells, finalNewline: /\r?\n$/.test(text) };
}

/** The cell at `index` as an object (a cell that is none reads as an empty one). */
function cellAt(cells: JsonValue[], index: number): Cell {
  const cell = cells[index];
  if (isJsonObject(cell)) return cell;
  const empty: Cell = new Map();
  cells[index] = empty;
  return empty;
}

const isIndex = (value: unknown, max: number): value is number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= max;

function cellTypeOf(cell: JsonValue | undefined): string {
  const type = isJsonObject(cell) ? cell.get("cell_type") : undefined;
  if (typeof type === "string") return type;
  return type === undefined ? "undefined" : stringifyOrderedJson(type, 0).replace(/\n/g, "");
}

function listCells(relPath: string, cells: JsonValue[]): string {
  const lines = [`# ${relPath} · ${cells.length} 个 cell`];
  cells.forEach((cell, i) => {
    const source = joinCellSource(isJsonObject(cell) ? cell.get("source") : undefined);
    const preview = source.replace(/\n/g, " ").slice(0, PREVIEW_LENGTH);
    lines.push(`[${i}] ${cellTypeOf(cell)}: ${preview}${source.length > PREVIEW_LENGTH ? "…" : ""}`);
  });
  return lines.join("\n");
}

function readCell(index: number, cell: JsonValue | undefined): string {
  const type = cellTypeOf(cell);
  const source = isJsonObject(cell) ? cell.get("source") : undefined;
  const outputs = isJsonObject(cell) ? cell.get("outputs") : undefined;
  const lines = [`# [${index}] ${type}`, "", "```" + (type === "code" ? "python" : ""), joinCellSource(source), "```"];
  if (Array.isArray(outputs) && outputs.length > 0) {
    lines.push("", `outputs: ${outputs.length} 个（read 不返完整 output，过大）`);
  }
  return lines.join("\n");
}

const NOTEBOOK_EDIT_INPUT = z.strictObject({
  path: z.string().describe("对话工作目录内的 .ipynb 相对路径"),
  action: z.enum(["list", "read", "replace", "insert", "delete"]),
  index: z.number().int().min(0).optional().describe("cell 索引（0-based）"),
  cell_type: z.enum(CELL_TYPES).optional().describe("insert 必填"),
  source: z.string().optional().describe("replace / insert 时的 cell 内容"),
});

export function createNotebookEditTool(files: NotebookFiles = contextFiles): Tool {
  return {
    name: "notebook_edit",
    description: DESCRIPTION,
    inputSchema: NOTEBOOK_EDIT_INPUT,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 30000,
    requiresApproval: (input) => Promise.resolve(!(input.action === "list" || input.action === "read")),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(input, ctx) {
      const relPath = typeof input.path === "string" ? input.path.trim() : "";
      const action = typeof input.action === "string" ? input.action.trim() : "";
      if (!relPath.toLowerCase().endsWith(".ipynb")) {
        yield fail("path 必须是 .ipynb 后缀:" + relPath);
        return;
      }
      const changes = action !== "list" && action !== "read";
      const abs = await ctx.files.resolve(relPath, changes ? "write" : "read");
      if (!abs) {
        yield fail("路径无效或越界:" + relPath);
        return;
      }
      const workdir = ctx.files;
      if (!(await files.exists(abs, workdir))) {
        yield fail("文件不存在:" + relPath);
        return;
      }
      let size = -1;
      try {
        size = await files.size(abs, workdir);
      } catch {
        // A size that cannot be read does not stop the edit.
      }
      if (size > MAX_NOTEBOOK_BYTES) {
        const mb = (size / 1024 / 1024).toFixed(1);
        yield fail(`.ipynb 过大无法编辑(${mb} MB > ${MAX_NOTEBOOK_BYTES / 1024 / 1024} MB)。用 bash python + nbformat 库流式处理。`);
        return;
      }
      const notebook = parseNotebook(await files.read(abs, workdir));
      if (typeof notebook === "string") {
        yield fail("解析失败:" + notebook);
        return;
      }
      const cells = notebook.cells;
      const n = cells.length;
      const outOfRange = (max: number) => `index 越界（0..${max}）`;

      if (action === "list") {
        yield done(listCells(relPath, cells));
        return;
      }
      if (action === "read") {
        if (!isIndex(input.index, n - 1)) yield fail(outOfRange(n - 1));
        else yield done(readCell(input.index, cells[input.index]));
        return;
      }
      if (action === "replace") {
        if (!isIndex(input.index, n - 1)) {
          yield fail("index 越界");
          return;
        }
        if (typeof input.source !== "string") {
          yield fail("replace 需要 source 字段");
          return;
        }
        const cell = cellAt(cells, input.index);
        cell.set("source", splitCellSource(input.source));
        if (cell.get("cell_type") === "code") {
          cell.set("outputs", []);
          cell.set("execution_count", null);
        } else {
          cell.delete("outputs");
        }
        await files.write(abs, serializeNotebook(notebook), workdir);
        yield done(`已替换 cell [${input.index}]（${cellTypeOf(cell)}，${input.source.length} 字符）`);
        return;
      }
      if (action === "insert") {
        const raw = input.cell_type === undefined ? "code" : input.cell_type;
        const type = CELL_TYPES.find((t) => t === raw);
        if (!type) {
          yield fail("cell_type 不合法:" + (typeof raw === "string" ? raw : JSON.stringify(raw)));
          return;
        }
        const index = input.index === undefined ? n : input.index;
        if (!isIndex(index, n)) {
          yield fail(outOfRange(n));
          return;
        }
        const text = typeof input.source === "string" ? input.source : "";
        const cell: Cell = new Map<string, JsonValue>([["cell_type", type]]);
        if (wantsCellIds(notebook.root)) cell.set("id", newCellId(cells));
        cell.set("source", splitCellSource(text));
        cell.set("metadata", new Map());
        if (type === "code") {
          cell.set("outputs", []);
          cell.set("execution_count", null);
        }
        cells.splice(index, 0, cell);
        await files.write(abs, serializeNotebook(notebook), workdir);
        yield done(`已插入 cell [${index}]（${type}，${text.length} 字符）`);
        return;
      }
      if (action === "delete") {
        if (!isIndex(input.index, n - 1)) {
          yield fail("index 越界");
          return;
        }
        const [removed] = cells.splice(input.index, 1);
        await files.write(abs, serializeNotebook(notebook), workdir);
        yield done(`已删除 cell [${input.index}]（${cellTypeOf(removed)}）`);
        return;
      }
      yield fail("未知 action: " + action);
    },
  };
}
