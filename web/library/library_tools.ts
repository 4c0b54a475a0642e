// The agent's four library tools: `library_search` (passages by meaning, each hit
// a numbered citation), `library_list` (the Spaces, or the files of one),
// `library_get` (one file's metadata, summary, text or on-disk path) and
// `library_save` (files produced in the conversation archived into the library).
// Every failure is a result for the model, never an exception.
import { z } from "zod";
import type { Tool, ToolContext, ToolEvent } from "../engine/tool";
import { errorMessage } from "../shell/api/errors";
import type { BlobStore } from "./blob_store";
import { keepDocumentText, markExtractionFailed, TEXT_BLOB_MISSING, type ItemQueueLike } from "./importer";
import type { KnowledgeQuery, OtherDimension, TextSearch } from "./knowledge_query";
import type { KnowledgeItem, LibraryRepo, Space } from "./library_repo";
import { extensionOf, isReadableKind, type TextExtractor } from "./text_extractor";

export const UNSORTED_SPACE = "（未分类）";
export const SEARCH_SNIPPET_CHARS = 350;
export const CITATION_SNIPPET_CHARS = 200;
export const CONTENT_LIMIT = 50_000;
export const SUMMARY_LINE_CHARS = 120;
export const MAX_SAVE_FILES = 50;

const final = (content: string, isError = false): ToolEvent => ({ type: "final", content, isError });
const progress = (data: Record<string, unknown>): ToolEvent => ({ type: "progress", data });
const text = (input: Record<string, unknown>, key: string): string => {
  const value = input[key];
  return typeof value === "string" ? value : "";
};
const allow = () => Promise.resolve({ allowed: true });
const deny = (denyReason: string) => Promise.resolve({ allowed: false, denyReason });

/** "<n> B", "<x.y> KB" or "<x.y> MB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function cut(value: string, limit: number): string {
  return value.length > limit ? `${value.slice(0, limit)}...` : value;
}

const KEYWORD_SPLIT = /[\s,，。.!！?？;:、()（）"'《》<>[\]【】]+/;

/** The query's pieces of at least two characters, without repeats, longest first. */
export function highlightKeywords(query: string): string[] {
  const unique = [...new Set(query.split(KEYWORD_SPLIT).filter((k) => k.length >= 2))];
  return unique.sort((a, b) => b.length - a.length);
}

function highlight(passage: string, keywords: readonly string[]): string {
  let out = passage;
  for (const k of keywords) out = out.split(k).join(`**${k}**`);
  return out;
}

async function findSpace(repo: LibraryRepo, name: string): Promise<Space | undefined> {
  return (await repo.listSpaces()).find((s) => s.name === name);
}

const missingSpaceForList = (name: string) => `Space "${name}" 不存在，用 library_list 查看现有 Space 列表。`;

function spaceName(spaces: ReadonlyMap<string, Space>, spaceId: string | null): string {
  return (spaceId !== null ? spaces.get(spaceId)?.name : undefined) ?? UNSORTED_SPACE;
}

/** A call whose unexpected failures become an error result. */
async function* guarded(run: () => AsyncGenerator<ToolEvent>): AsyncGenerator<ToolEvent> {
  try {
    yield* run();
  } catch (err) {
    yield final(errorMessage(err), true);
  }
}

// ---------------------------------------------------------------- library_search

const SEARCH_DESCRIPTION = [
  "Semantic search over the user's library (vector recall via embedding similarity).",
  "",
  "Best for questions like \"what materials cover X\" / \"find the part of my documents about Y\". Each hit returns the file name, a relevance score, the matched snippet and a citation id `[^N]`.",
  "",
  "**You MUST cite each used source with `[^N]` in your final answer.** An answer that uses retrieved content without citations counts as not having used the retrieval.",
  "",
  "Prefer longer, well-formed queries (a phrase or a question); 1-2 character queries return noisy hits.",
  "",
  "## When NOT to use",
  "- You know the exact file name → use `library_get`.",
  "- You want to browse what is in the library → use `library_list`.",
  "- Files the AI generated in the working directory → use `list_files` / `read_file`.",
  "- Searching by file extension → use `library_list`.",
].join("\n");

const searchSchema = z.strictObject({
  query: z.string().describe("检索关键词或自然语言问句"),
  top_k: z.number().int().min(1).max(20).optional().describe("返回前 K 条（1-20，默认 5）"),
  space: z.string().optional().describe("可选：限定到某个 Space 的名称"),
});

export function createLibrarySearchTool(deps: { repo: LibraryRepo; query: KnowledgeQuery }): Tool {
  return {
    name: "library_search",
    description: SEARCH_DESCRIPTION,
    inputSchema: searchSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 100_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: (input) => (text(input, "query").trim() === "" ? deny("query 不能为空") : allow()),
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        const query = text(input, "query").trim();
        const k = typeof input.top_k === "number" && input.top_k > 0 ? input.top_k : 5;
        const wanted = text(input, "space").trim();
        const spaceList = await deps.repo.listSpaces();
        let spaceId: string | undefined;
        if (wanted !== "") {
          const space = spaceList.find((s) => s.name === wanted);
          if (!space) {
            yield final(missingSpaceForList(wanted), true);
            return;
          }
          spaceId = space.id;
        }
        yield progress({ phase: "embedding", query });
        let found: TextSearch;
        try {
          found = await deps.query.searchByText(query, { topK: k, spaceId: spaceId ?? null, signal: ctx.signal });
        } catch (err) {
          yield final(`检索失败：${errorMessage(err)}\n\n（可能 embedding 未配置 / 网络问题 / 索引未完成）`, true);
          return;
        }
        const { hits } = found;
        const unreachable = otherDimensionNote(found.dim, found.otherDimensions);
        if (hits.length === 0) {
          yield final([`资料库里没找到与「${query}」相关的内容。`, ...unreachable].join("\n\n"));
          return;
        }
        const keywords = highlightKeywords(query);
        const spaces = new Map(spaceList.map((s) => [s.id, s]));
        const lines = [`找到 ${hits.length} 条相关内容：`, ""];
        for (const hit of hits) {
          const n = ctx.citationStore ? ctx.citationStore.allocate() : 0;
          const where = spaceName(spaces, hit.itemSpaceId);
          const passage = hit.snippet.trim();
          ctx.citationStore?.register({
            id: n,
            title: hit.itemDisplayName,
            source: `${hit.itemDisplayName} · ${where} · 第 ${hit.position + 1} 段`,
            snippet: cut(passage, CITATION_SNIPPET_CHARS),
            relevance: hit.score,
            ...(ctx.toolUseId ? { toolUseId: ctx.toolUseId } : {}),
          });
          lines.push(
            `[^${n}] **${hit.itemDisplayName}** · ${where} · 第 ${hit.position + 1} 段 · 相关度 ${Math.round(hit.score * 100)}%`,
            highlight(cut(passage, SEARCH_SNIPPET_CHARS), keywords),
            "",
          );
        }
        lines.push(
          "---",
          "请在最终回答用 [^N] 引用对应来源。需要全文 → `library_get(name, with_content=true)` 或 `library_get(name, with_path=true)` + bash python 处理。",
        );
        for (const note of unreachable) lines.push("", note);
        yield final(lines.join("\n"));
      });
    },
  };
}

/**
 * The line saying which indexed items this search could not reach because they were embedded
 * with another model's dimension (empty when there are none).
 */
export function otherDimensionNote(dim: number, others: readonly OtherDimension[]): string[] {
  if (others.length === 0) return [];
  const items = others.reduce((sum, o) => sum + o.items, 0);
  const dims = others.map((o) => o.dim).join("、");
  return [
    `注意：资料库里有 ${items} 份资料的索引是用另一个 embedding 模型建的（向量 ${dims} 维，当前模型 ${dim} 维），这次检索不到它们；要检索它们，需要在资料库里删除后重新导入。`,
  ];
}

// ---------------------------------------------------------------- library_list

const LIST_DESCRIPTION = [
  "Lists the user library directory.",
  "",
  "Without arguments it lists all Spaces with their item counts; with `space` it lists that Space's files. Spaces are prefixed `space:`, files `file:` with MIME type, size and the AI summary.",
  "",
  "## When NOT to use",
  "- Looking for content on a topic → use `library_search`.",
  "- Inspecting AI-generated artifacts in the working directory → use `list_files`.",
].join("\n");

const listSchema = z.strictObject({
  space: z.string().optional().describe("可选：Space 名称；不传则列所有 Space"),
});

export function createLibraryListTool(deps: { repo: LibraryRepo }): Tool {
  return {
    name: "library_list",
    description: LIST_DESCRIPTION,
    inputSchema: listSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 5000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: allow,
    call(input) {
      return guarded(async function* () {
        const name = text(input, "space").trim();
        if (name === "") {
          const spaces = await deps.repo.listSpaces();
          if (spaces.length === 0) {
            yield final("资料库为空，还没有任何 Space。");
            return;
          }
          const lines = ["# 资料库 — Space 列表", ""];
          for (const space of spaces) {
            lines.push(`- space: ${space.name}  (${(await deps.repo.listItems(space.id)).length} 份资料)`);
          }
          yield final(lines.join("\n"));
          return;
        }
        const space = await findSpace(deps.repo, name);
        if (!space) {
          yield final(missingSpaceForList(name), true);
          return;
        }
        const items = await deps.repo.listItems(space.id);
        const lines = [`# ${space.name}/`];
        if (items.length === 0) lines.push("(空)");
        for (const item of items) {
          let line = `- file: ${item.displayName} · ${item.mimeType} · ${sizeText(item.sizeBytes)}`;
          const summary = (item.aiSummary ?? "").replace(/\s+/g, " ").trim();
          if (summary !== "") line += `\n    摘要: ${cut(summary, SUMMARY_LINE_CHARS)}`;
          lines.push(line);
        }
        yield final(lines.join("\n"));
      });
    },
  };
}

// ---------------------------------------------------------------- library_get

const GET_DESCRIPTION = [
  "Fetches metadata, extracted plain text, or the on-disk path for a single library file.",
  "",
  "By default only metadata (Space, MIME type, size, AI summary) comes back. `with_content: true` inlines the extracted text, capped at 50K chars. `with_path: true` gives the blob's absolute path for processing through `bash` (for example python), read-only: never write back to this path.",
  "",
  "## When NOT to use",
  "- Semantic search over content → use `library_search`.",
  "- Browsing what is there → use `library_list`.",
  "- Reading a binary file's structure → use `py__pptx_get_outline`, `excel_read_cells` or the like, else `with_path` and bash.",
].join("\n");

const getSchema = z.strictObject({
  name: z.string().describe("资料文件名（displayName）"),
  space: z.string().optional().describe("可选：Space 名称，用于消除重名歧义"),
  with_content: z.boolean().optional().describe("可选：true 时直接返提取后的纯文本内容（最多 50K 字符）。默认 false 只返元数据"),
  with_path: z
    .boolean()
    .optional()
    .describe("可选：true 时返物理绝对路径，可用 bash python 处理（特别是二进制 / 大文件）。只读路径，不要写回"),
});

/** The path as a single-quoted Python string's contents. */
function pythonQuoted(p: string): string {
  return p.replace(/\\/g, "\\\\").replace(/'/g, "\\'");
}

export function createLibraryGetTool(deps: { repo: LibraryRepo; blobStore: BlobStore }): Tool {
  return {
    name: "library_get",
    description: GET_DESCRIPTION,
    inputSchema: getSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 50_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: (input) => (text(input, "name").trim() === "" ? deny("name 不能为空") : allow()),
    call(input) {
      return guarded(async function* () {
        const name = text(input, "name").trim();
        const spaceWanted = text(input, "space").trim();
        const spaceList = await deps.repo.listSpaces();
        let candidates: KnowledgeItem[];
        if (spaceWanted !== "") {
          const space = spaceList.find((s) => s.name === spaceWanted);
          if (!space) {
            yield final(`Space "${spaceWanted}" 不存在。`, true);
            return;
          }
          candidates = await deps.repo.listItems(space.id);
        } else {
          candidates = await deps.repo.listAllLibrary();
        }
        candidates = candidates.filter((item) => item.category === "library" && item.displayName === name);
        const spaces = new Map(spaceList.map((s) => [s.id, s]));
        if (candidates.length === 0) {
          yield final(`资料库里没有 "${name}"。用 library_list 看现有目录，或 library_search 查相关内容。`, true);
          return;
        }
        if (candidates.length > 1 && spaceWanted === "") {
          const lines = [`"${name}" 在资料库中有 ${candidates.length} 处重名，加 space 参数限定：`];
          for (const c of candidates) lines.push(`- space: ${spaceName(spaces, c.spaceId)}`);
          yield final(lines.join("\n"), true);
          return;
        }
        const item = candidates[0]!;
        const lines = [
          `# ${name}`,
          `- space: ${spaceName(spaces, item.spaceId)}`,
          `- mime: ${item.mimeType}`,
          `- size: ${sizeText(item.sizeBytes)}`,
        ];
        const summary = (item.aiSummary ?? "").trim();
        if (summary !== "") lines.push("", "## AI 摘要", summary);
        const withPath = input.with_path === true;
        const withContent = input.with_content === true;
        if (withPath) {
          const found = item.localPath || (item.blobHash ? await deps.blobStore.getFile(item.blobHash) : null);
          if (found) {
            lines.push(
              "",
              "## 物理路径(只读)",
              `path: ${found}`,
              `用法示例:bash → python -c "open('${pythonQuoted(found)}', 'rb').read()"`,
            );
          } else {
            lines.push("", `[无法解析物理路径:blob 缺失或未落盘 (blobHash=${item.blobHash || "空"})]`);
          }
        }
        if (withContent) {
          const stored = await deps.repo.getExtractedText(item.id);
          if (stored !== null && stored.trim() !== "") {
            const trimmed = stored.trim();
            lines.push("", "## 全文（提取后纯文本）", trimmed.slice(0, CONTENT_LIMIT));
            if (trimmed.length > CONTENT_LIMIT) {
              lines.push(
                "",
                `[已截断: 全文 ${stored.length} 字符,超过 ${CONTENT_LIMIT}。改用 with_path=true 拿物理路径,在 bash 里用 python 分片读]`,
              );
            }
          } else {
            lines.push(
              "",
              "## 全文",
              `[未提取或不支持的文件类型 mime=${item.mimeType}。改用 with_path=true 拿物理路径,在 bash 里用 python 处理]`,
            );
          }
        }
        if (!withPath && !withContent) {
          lines.push("", "---", "获取全文:传 `with_content=true` 再调一次。需要物理路径(用 bash python 处理):传 `with_path=true`。");
        }
        yield final(lines.join("\n"));
      });
    },
  };
}

// ---------------------------------------------------------------- library_save

const SAVE_DESCRIPTION = [
  "Archives files from the conversation working directory into the user's library, triggering summarization + vector indexing so the user can RAG-search them later.",
  "",
  "- The files must already be in the working directory (files produced in this conversation), given as flat names.",
  "- `space_id` comes from `library_list`; without it the files go to the user's default Space.",
  "- Max 50 files per call.",
  "- Missing files are skipped and reported in the result.",
  "- Summary and indexing run in the background; recall may take a few minutes.",
  "- **Never archive proactively** — the user must explicitly ask to save to the library.",
  "",
  "## When NOT to use",
  "- The user did not ask to save to the library.",
  "- More than 50 files (let the user pick).",
  "- The content is already in the library (check with `library_get`).",
].join("\n");

const saveSchema = z.strictObject({
  file_names: z.array(z.string()).describe("工作目录里的文件名列表；一次最多 50 个"),
  space_id: z.string().optional().describe("资料库目标 Space id（可选，缺省放默认 Space）"),
});

export interface LibrarySaveDeps {
  repo: LibraryRepo;
  blobStore: BlobStore;
  extractor: TextExtractor;
  summaries: ItemQueueLike;
  indexing: ItemQueueLike;
}

/** Readies an archived item for search: its text handed to the queues, or read from its blob first. */
async function prepareArchived(deps: LibrarySaveDeps, item: KnowledgeItem): Promise<void> {
  const extension = extensionOf(item.displayName);
  const existing = await deps.repo.getExtractedText(item.id);
  if (existing !== null && existing.trim() !== "") {
    deps.summaries.enqueue(item.id);
    deps.indexing.enqueue(item.id);
    return;
  }
  if (!isReadableKind(extension)) {
    await deps.repo.updateIndexStatus(item.id, "unsupported");
    return;
  }
  // A file that cannot be read (a refused office package among them) ends as the importer
  // ends it: "failed", with the reason in the summary.
  const file = item.blobHash ? await deps.blobStore.getFile(item.blobHash) : null;
  if (!file) {
    await markExtractionFailed(deps.repo, item.id, `${TEXT_BLOB_MISSING}(blobHash=${item.blobHash})`);
    return;
  }
  try {
    const refused = await keepDocumentText(deps.repo, item.id, await deps.extractor.documentText(file, extension));
    if (refused !== null) {
      await markExtractionFailed(deps.repo, item.id, refused);
      return;
    }
    deps.summaries.enqueue(item.id);
    deps.indexing.enqueue(item.id);
  } catch (err) {
    console.warn(`[library_save] 抽取失败 item=${item.id}:`, err);
    await markExtractionFailed(deps.repo, item.id, errorMessage(err));
  }
}

export function createLibrarySaveTool(deps: LibrarySaveDeps): Tool {
  return {
    name: "library_save",
    description: SAVE_DESCRIPTION,
    inputSchema: saveSchema,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 2000,
    requiresApproval: () => Promise.resolve(true),
    checkPermissions(input) {
      const names = input.file_names;
      if (!Array.isArray(names)) return deny("file_names 必须是字符串列表");
      if (names.length === 0) return deny("file_names 不能为空");
      if (names.length > MAX_SAVE_FILES) return deny("一次最多 50 个；超过就让用户手选，不要全入库");
      return allow();
    },
    call(input, ctx: ToolContext) {
      return guarded(async function* () {
        const names = (Array.isArray(input.file_names) ? (input.file_names as unknown[]) : []).filter(
          (n): n is string => typeof n === "string",
        );
        const givenSpace = text(input, "space_id").trim();
        const targetSpaceId = givenSpace !== "" ? givenSpace : (await deps.repo.ensureDefaultSpace()).id;
        yield progress({ phase: "archiving", count: names.length });

        const byName = new Map<string, KnowledgeItem>();
        // Newest first: a later (older) item of the same name replaces the newer one.
        for (const output of await deps.repo.listOutputsByConversation(ctx.conversationId)) byName.set(output.displayName, output);

        const archived: string[] = [];
        const skipped: string[] = [];
        const failed: string[] = [];
        for (const name of names) {
          const output = byName.get(name);
          if (!output) {
            skipped.push(`${name}（产物中找不到此文件）`);
            continue;
          }
          try {
            const hash = output.localPath ? await deps.blobStore.putFile(output.localPath) : undefined;
            const item = await deps.repo.archiveOutputToLibrary({
              outputItemId: output.id,
              targetSpaceId,
              ...(hash !== undefined ? { blobHashOverride: hash } : {}),
            });
            await prepareArchived(deps, item);
            archived.push(name);
          } catch (err) {
            failed.push(`${name}（${errorMessage(err)}）`);
          }
        }

        const where = givenSpace !== "" ? `（space_id=${givenSpace}）` : "（默认 Space）";
        const lines = [`已归档 ${archived.length} 个产物到资料库${where}`];
        if (archived.length > 0) lines.push(`  ✓ ${archived.join(", ")}`);
        if (skipped.length > 0) lines.push(`跳过 ${skipped.length} 个：`, ...skipped.map((s) => `  - ${s}`));
        if (failed.length > 0) lines.push(`失败 ${failed.length} 个：`, ...failed.map((s) => `  - ${s}`));
        if (archived.length > 0) lines.push("", "摘要 + 向量索引会在后台闲时跑（主对话 / agent / 用户交互时让位）。");
        yield final(lines.join("\n").trim());
      });
    },
  };
}
