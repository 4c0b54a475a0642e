// `lsp`: code semantics of the working folder's files from language servers (hover,
// definition, references, diagnostics, symbols, which servers there are), and the two
// refactors that change files, rename and formatting, which ask first.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { hasParentSegment, type WorkdirLocator } from "../../engine/workdir";
import { isScopeRefusal } from "../../engine/workdir_files";
import { path } from "../../platform";
import { LSP_TOOL_DESCRIPTION } from "./description";
import { applyTextEditsToFile, applyWorkspaceEdit, isAtOrBelow, type LspPosition, type LspRange, type LspTextEdit } from "./edits";
import { getLspManager, type LspDiagnostic, type LspManager, type ScopedLspServer } from "./manager";
import { fileUriToPath } from "./uri";

/**
 * How long `diagnostics` waits at most for the server's first diagnostics of a document
 * (a server publishes once it has checked the document, which takes seconds for some).
 */
export const LSP_DIAGNOSTICS_WAIT_MS = 15_000;

const ACTIONS = [
  "hover",
  "definition",
  "references",
  "diagnostics",
  "documentSymbol",
  "workspaceSymbol",
  "rename",
  "formatting",
  "languages",
] as const;
type Action = (typeof ACTIONS)[number];

export const lspInputSchema = z.strictObject({
  action: z.enum(ACTIONS),
  path: z.string().describe("相对当前工作空间的文件路径（除 languages / workspaceSymbol 外必填）").optional(),
  line: z.number().int().min(1).describe("行号（1-based）").optional(),
  character: z.number().int().min(1).describe("列号（1-based UTF-16 code unit）").optional(),
  query: z.string().describe("workspaceSymbol 的 fuzzy 搜索字符串").optional(),
  new_name: z.string().describe("rename 时的新名字").optional(),
  tab_size: z.number().int().min(1).max(16).describe("formatting 缩进 size（缺省 2）").optional(),
  insert_spaces: z.boolean().describe("formatting 是否用空格（缺省 true）").optional(),
});
type LspInput = z.infer<typeof lspInputSchema>;

const SYMBOL_KINDS = [
  "file",
  "module",
  "namespace",
  "package",
  "class",
  "method",
  "property",
  "field",
  "constructor",
  "enum",
  "interface",
  "function",
  "variable",
  "constant",
  "string",
  "number",
  "boolean",
  "array",
  "object",
  "key",
  "null",
  "enum-member",
  "struct",
  "event",
  "operator",
  "type-parameter",
];
const SEVERITIES: Record<number, string> = { 1: "error", 2: "warning", 3: "info", 4: "hint" };

export function symbolKindName(kind: unknown): string {
  return typeof kind === "number" && Number.isInteger(kind) && kind >= 1 && kind <= SYMBOL_KINDS.length ? SYMBOL_KINDS[kind - 1]! : "?";
}

export function severityName(severity: unknown): string {
  if (severity === undefined || severity === null) return "error";
  return (typeof severity === "number" && SEVERITIES[severity]) || "?";
}

/** An LSP position shown 1-based, or "?:?". */
export function positionText(position: LspPosition | undefined): string {
  if (typeof position?.line !== "number" || typeof position.character !== "number") return "?:?";
  return `${position.line + 1}:${position.character + 1}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function formatHover(answer: unknown): string {
  if (!isObject(answer) || answer.contents === undefined || answer.contents === null) return "（光标位置无悬停信息）";
  const { contents } = answer;
  const partText = (part: unknown) => (typeof part === "string" ? part : isObject(part) && typeof part.value === "string" ? part.value : "");
  if (typeof contents === "string") return contents;
  if (Array.isArray(contents)) return contents.map(partText).join("\n\n");
  return partText(contents);
}

interface LspLocation {
  uri?: string;
  range?: LspRange;
}

export function formatLocations(answer: unknown, kind: "definition" | "references"): string {
  const list: LspLocation[] = Array.isArray(answer)
    ? (answer as LspLocation[])
    : isObject(answer) && typeof answer.uri === "string"
      ? [answer]
      : [];
  if (list.length === 0) return `（无 ${kind} 结果）`;
  const lines = [`# ${list.length} 个 ${kind} 结果`];
  for (const loc of list.slice(0, 100)) {
    const file = fileUriToPath(String(loc?.uri ?? ""));
    const { start, end } = loc?.range ?? {};
    lines.push(start && end ? `- ${file}:${positionText(start)}-${positionText(end)}` : `- ${file}:?:?`);
  }
  if (list.length > 100) lines.push(`...（共 ${list.length} 个，仅显示前 100）`);
  return lines.join("\n");
}

export function formatDiagnostics(file: string, diagnostics: readonly LspDiagnostic[]): string {
  if (diagnostics.length === 0) return `# ${file}\n\n（无 diagnostics — 等待 server 推送，或文件无错误）`;
  const lines = [`# ${file} · ${diagnostics.length} 个 diagnostic`];
  for (const d of diagnostics.slice(0, 50)) {
    const source = d.source ? `[${d.source}]` : "";
    lines.push(`- ${positionText(d.range?.start)} ${severityName(d.severity)} ${source} ${d.message ?? ""}`);
  }
  if (diagnostics.length > 50) lines.push(`...（共 ${diagnostics.length} 个，仅显示前 50）`);
  return lines.join("\n");
}

interface DocumentSymbol {
  name?: string;
  kind?: number;
  detail?: string;
  range?: LspRange;
  selectionRange?: LspRange;
  children?: DocumentSymbol[];
  location?: LspLocation;
  containerName?: string;
}

export function formatDocumentSymbols(file: string, answer: unknown): string {
  if (!Array.isArray(answer) || answer.length === 0) return `# ${file}\n\n（server 返 0 个 symbol — 文件为空 / 不支持 documentSymbol）`;
  const symbols = answer as DocumentSymbol[];
  const lines = [`# ${file}`, ""];
  if (isObject(symbols[0]) && symbols[0].location !== undefined) {
    for (const s of symbols.slice(0, 200)) {
      const container = s.containerName ? ` (in ${s.containerName})` : "";
      lines.push(`- ${symbolKindName(s.kind)} ${s.name ?? ""}${container} @ ${positionText(s.location?.range?.start)}`);
    }
    if (symbols.length > 200) lines.push(`...（共 ${symbols.length} 个，仅显示前 200）`);
    return lines.join("\n");
  }
  const walk = (list: readonly DocumentSymbol[], depth: number) => {
    for (const s of list) {
      if (typeof s !== "object" || s === null) continue;
      const detail = s.detail ? ` · ${s.detail}` : "";
      const start = (s.selectionRange ?? s.range)?.start;
      lines.push(`${"  ".repeat(depth)}- ${symbolKindName(s.kind)} ${s.name ?? ""}${detail} @ ${positionText(start)}`);
      if (Array.isArray(s.children)) walk(s.children, depth + 1);
    }
  };
  walk(symbols, 0);
  return lines.join("\n");
}

export interface WorkspaceSymbolAnswer {
  scopedName: string;
  symbols: DocumentSymbol[];
}

export function formatWorkspaceSymbols(query: string, answers: readonly WorkspaceSymbolAnswer[]): string {
  const total = answers.reduce((n, a) => n + a.symbols.length, 0);
  if (total === 0) return `# workspaceSymbol "${query}"\n\n（无匹配 — 换个 query 或 server 不支持 workspace/symbol）`;
  const lines = [`# workspaceSymbol "${query}" · ${total} 个匹配`];
  for (const { scopedName, symbols } of answers) {
    if (symbols.length === 0) continue;
    lines.push("", `## ${scopedName}`);
    for (const s of symbols.slice(0, 100)) {
      const container = s.containerName ? ` (${s.containerName})` : "";
      const file = fileUriToPath(String(s.location?.uri ?? ""));
      lines.push(`- ${symbolKindName(s.kind)} ${s.name ?? ""}${container} — ${file}:${positionText(s.location?.range?.start)}`);
    }
    if (symbols.length > 100) lines.push(`...（${scopedName} 共 ${symbols.length} 个，仅显示前 100）`);
  }
  return lines.join("\n");
}

const serverName = (server: ScopedLspServer) => server.config.displayName || server.rawName;
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export interface LspToolOptions {
  manager?: () => LspManager;
  diagnosticsWaitMs?: number;
  /** Receives the files that rename or formatting is about to write (for file history), before any is written. */
  beforeChange?: (ctx: ToolContext, locator: WorkdirLocator, absolutePaths: string[]) => Promise<void>;
}

/** The input path inside the root, normalized, or null when a component of it is ".." or it lies outside. */
export async function resolveToolPath(root: string, input: string): Promise<string | null> {
  if (hasParentSegment(input)) return null;
  const normalizedRoot = await path.normalize(root);
  const joined = (await path.isAbsolute(input)) ? await path.normalize(input) : await path.normalize(await path.join(root, input));
  return isAtOrBelow(normalizedRoot, joined) ? joined : null;
}

export function createLspTool(locator: WorkdirLocator, options: LspToolOptions = {}): Tool {
  const managerOf = options.manager ?? getLspManager;
  const diagnosticsWaitMs = options.diagnosticsWaitMs ?? LSP_DIAGNOSTICS_WAIT_MS;

  async function run(input: LspInput, ctx: ToolContext): Promise<{ content: string; isError: boolean }> {
    const beforeWrite = async (paths: string[]) => {
      try {
        await options.beforeChange?.(ctx, locator, paths);
      } catch (err) {
        console.warn("[lsp] 改动前备份失败:", err);
      }
    };
    const ok = (content: string) => ({ content, isError: false });
    const fail = (content: string) => ({ content, isError: true });
    // Every file call goes through the context's working-folder object, the root its folder.
    const files = ctx.files;
    const root = await files.folder();
    const manager = managerOf();
    const action: Action = input.action;

    if (action === "workspaceSymbol") {
      const query = (input.query ?? "").trim();
      if (!query) return fail("workspaceSymbol 需要 query 字符串");
      const candidates = await manager.detectWorkspaceServers(root, files);
      if (candidates.length === 0) return fail("workspace 未识别到任何 LSP server，先 action=languages 自检");
      const answers: WorkspaceSymbolAnswer[] = [];
      for (const candidate of candidates) {
        const record = await manager.getOrStart(root, candidate.scopedName);
        if (!record) continue;
        try {
          const answer = await record.client.request("workspace/symbol", { query });
          if (Array.isArray(answer)) answers.push({ scopedName: candidate.scopedName, symbols: answer as DocumentSymbol[] });
        } catch {
          // A server that cannot search is left out.
        }
      }
      return ok(formatWorkspaceSymbols(query, answers));
    }

    if (action === "languages") {
      const candidates = await manager.detectWorkspaceServers(root, files);
      const lines = [`# Workspace: ${root}`];
      if (candidates.length === 0) {
        lines.push(
          "",
          "未识别到受支持语言的标记文件，也没装含 LSP 配置的 plugin。",
          "",
          "装 plugin 方法：把 plugin 目录放到 `<documents>/kelvro/plugins/<name>/`",
          "内置支持：TypeScript / Python / Rust / Go",
        );
        return ok(lines.join("\n"));
      }
      lines.push("", `识别到 ${candidates.length} 个候选 server：`);
      for (const candidate of candidates) {
        const record = await manager.getOrStart(root, candidate.scopedName);
        if (record) {
          lines.push(`- ✓ ${serverName(candidate)}（${candidate.scopedName}，command: ${record.config.command}）`);
        } else {
          lines.push(`- ✗ ${serverName(candidate)}（${candidate.scopedName}）：启动失败`);
          if (candidate.config.installHint) lines.push(`  安装提示：\`${candidate.config.installHint}\``);
        }
      }
      return ok(lines.join("\n"));
    }

    const written = input.path ?? "";
    if (!written.trim()) return fail(`action ${action} 需要 path`);
    const file = await resolveToolPath(root, written);
    if (file === null) return fail(`路径越界或不合法: ${written}`);
    const server = manager.resolveServerForPath(file);
    if (!server) return fail(`没找到支持该扩展名的 LSP server: ${written}（先用 action=languages 看候选；或装含 .lsp.json 的 plugin）`);
    const record = await manager.getOrStart(root, server.scopedName);
    if (!record) {
      const hint = server.config.installHint ? `\n安装提示：\`${server.config.installHint}\`` : "";
      return fail(`LSP server (${serverName(server)}) 启动失败。${hint}\n若已装，请在「设置 → LSP 服务器」指定可执行路径，或检查 plugin 配置。`);
    }
    let uri: string;
    try {
      uri = await manager.ensureDocumentOpen(record, file, files);
    } catch (err) {
      if (isScopeRefusal(err)) return fail(`路径越界或不合法: ${written}`);
      throw err;
    }
    const textDocument = { uri };

    let position: { line: number; character: number } | null = null;
    if (action === "hover" || action === "definition" || action === "references" || action === "rename") {
      if (input.line === undefined || input.character === undefined) return fail(`${action} 需要 line + character`);
      position = { line: input.line - 1, character: input.character - 1 };
    }
    const newName = (input.new_name ?? "").trim();
    if (action === "rename" && !newName) return fail("rename 需要 new_name");

    try {
      switch (action) {
        case "hover":
          return ok(formatHover(await record.client.request("textDocument/hover", { textDocument, position })));
        case "definition":
          return ok(formatLocations(await record.client.request("textDocument/definition", { textDocument, position }), "definition"));
        case "references": {
          const params = { textDocument, position, context: { includeDeclaration: true } };
          return ok(formatLocations(await record.client.request("textDocument/references", params), "references"));
        }
        case "diagnostics":
          return ok(formatDiagnostics(fileUriToPath(uri), await manager.waitForDiagnostics(record, uri, diagnosticsWaitMs)));
        case "documentSymbol":
          return ok(formatDocumentSymbols(fileUriToPath(uri), await record.client.request("textDocument/documentSymbol", { textDocument })));
        case "rename": {
          const answer = await record.client.request("textDocument/rename", { textDocument, position, newName });
          const outcome = await applyWorkspaceEdit(answer, root, files, beforeWrite);
          if (outcome.error !== undefined) return fail(`rename → "${newName}" 失败：${outcome.error}`);
          if (outcome.filesChanged.length === 0) return ok(`rename → "${newName}"：server 未返任何 edit（光标位置可能不是可重命名符号）`);
          const lines = [`rename → "${newName}" 完成`, `应用 ${outcome.editsCount} 个 edit，影响 ${outcome.filesChanged.length} 个文件：`];
          for (const changed of outcome.filesChanged.slice(0, 50)) lines.push(`- ${changed}`);
          if (outcome.filesChanged.length > 50) lines.push(`...（共 ${outcome.filesChanged.length}，仅显示前 50）`);
          return ok(lines.join("\n"));
        }
        case "formatting": {
          const options = { tabSize: input.tab_size ?? 2, insertSpaces: input.insert_spaces ?? true };
          const answer = await record.client.request("textDocument/formatting", { textDocument, options });
          const edits = Array.isArray(answer) ? (answer as LspTextEdit[]) : [];
          if (edits.length === 0) return ok(`# ${file}\n\n（server 返 0 个 edit — 文件已经是规范格式或 server 不支持 formatting）`);
          await beforeWrite([file]);
          await applyTextEditsToFile(file, edits, files);
          return ok(`# ${file}\n\n应用 ${edits.length} 个 TextEdit 完成格式化`);
        }
      }
    } catch (err) {
      return fail(`${action} 失败：${errorText(err)}`);
    }
  }

  return {
    name: "lsp",
    description: LSP_TOOL_DESCRIPTION,
    inputSchema: lspInputSchema,
    isConcurrencySafe: true,
    isDestructive: true,
    maxResultChars: 30_000,
    requiresApproval: (input) => Promise.resolve(input.action === "rename" || input.action === "formatting"),
    checkPermissions: () => Promise.resolve({ allowed: true }),
    async *call(input, ctx): AsyncGenerator<ToolEvent> {
      const result = await run(input as LspInput, ctx);
      yield { type: "final", ...result };
    },
  };
}
