// The three memory tools the model calls: save (keyed by name), update (content,
// description or pin) and delete. Each answers with one final result.
import { z } from "zod";
import { toolEvents, type Tool } from "../engine/tool";
import type { MemoryEmbeddingService } from "./embedding_service";
import type { MemoryRepo } from "./memory_repo";
import { isMemoryType, MEMORY_TYPES, type MemoryRecord } from "./types";

export type MemoryToolStore = Pick<MemoryRepo, "get" | "findByName" | "save" | "delete" | "newId">;
export type MemoryToolEmbedder = Pick<MemoryEmbeddingService, "scheduleEmbed">;

export const TYPE_REFUSED_TEXT = "type 必须是预定义类型之一";

const SAVE_DESCRIPTION = `Saves a long-term memory entry (user preference, fact, or habit) for retrieval in future conversations.

Call it only for information that is **non-temporary** and **likely useful in future conversations**.
An existing memory with the same \`name\` will be overwritten.

Choosing \`type\`:
- \`user\`: the user themself (background, role, traits).
- \`student\`: a specific other person the user works with.
- \`class\`: a group or team.
- \`subject\`: a topic or domain preference.
- \`teaching\`: work or task habits (how the user likes things done).
- \`reference\`: a pointer to an external resource (a link, a document, a place to look).

## When NOT to use
- Temporary information that only matters for the current task.
- A preference the user did not state explicitly — don't guess.
- Something already saved to the library as a reference.`;

const UPDATE_DESCRIPTION = `Updates an existing memory's content, description, or pin state. Locate by id or name.

- When the user repeats a preference, pin it with \`update_memory(idOrName, pinned=true)\` so it always surfaces first in recall.
- When the user corrects a memory, replace \`content\` with the corrected full text.
- When the user says something no longer matters, unpin it.

All fields except \`idOrName\` are optional; only the keys you pass are changed. \`content\` replaces the whole text, it does not patch it.

## When NOT to use
- Creating a new memory: use \`save_memory\`.
- Retrying with another guessed \`idOrName\` after "not found": look at the memories you were given first.
- Toggling the pin every turn: a pin marks a long-term preference, not a transient flag.`;

const DELETE_DESCRIPTION = `Deletes a memory entry (locate by id or name). **Requires explicit user consent** — never clean up memories on your own initiative.

Deletion is permanent — no undo.

## When NOT to use
- The user did not explicitly say to delete it.
- Bulk cleaning: toggle \`pinned\` with \`update_memory\` instead, or list the candidates and confirm with the user first.
- Iterating guesses after "not found".`;

const saveSchema = z.strictObject({
  name: z.string().min(1).max(80).describe("简短标题,6-30 字,能让你之后快速找回此记忆"),
  description: z.string().min(1).max(200).describe("一句话说明此记忆是什么,将影响未来记忆是否被引用"),
  // The model is shown the eight types; a wrong one is refused by the permission check with its own text.
  type: z
    .string()
    .meta({ enum: [...MEMORY_TYPES] })
    .describe("user=用户本人特征;student=具体他人特征;class=群体/团队特征;subject=主题/领域偏好;teaching=工作/任务习惯;reference=外部资源指针"),
  content: z.string().min(1).max(4000).describe("记忆完整正文,支持 markdown"),
});

const updateSchema = z.strictObject({
  idOrName: z.string().describe("memory 的 id 或 name"),
  content: z.string().max(4000).optional().describe("新的完整正文(替换式更新);不传则保留原值"),
  description: z.string().max(200).optional().describe("新的描述;不传则保留原值"),
  pinned: z.boolean().optional().describe("true=pin 永远在召回 top;false=取消 pin;不传=保持原状"),
});

const deleteSchema = z.strictObject({
  idOrName: z.string().describe("memory 的 id 或 name"),
});

const final = (content: string, isError = false) => toolEvents({ type: "final", content, isError });

/**
 * The call of a tool that acts on one stored memory: `idOrName` (trimmed) is looked up
 * as an id, then as a name; `act` runs on the memory found and answers the result text.
 * When neither finds one the result is the error "未找到 memory「<idOrName>」" and
 * nothing is changed.
 */
function onLocatedMemory(
  store: MemoryToolStore,
  act: (found: MemoryRecord, input: Record<string, unknown>) => Promise<string>,
): Tool["call"] {
  return (input) =>
    (async function* () {
      const idOrName = String(input.idOrName).trim();
      const found = (await store.get(idOrName)) ?? (await store.findByName(idOrName));
      yield* found ? final(await act(found, input)) : final(`未找到 memory「${idOrName}」`, true);
    })();
}

/** Shared flags of the three tools. */
const common = {
  isConcurrencySafe: false,
  isDestructive: true,
  requiresApproval: () => Promise.resolve(false),
} as const;

export function createSaveMemoryTool(store: MemoryToolStore, embedder: MemoryToolEmbedder): Tool {
  return {
    ...common,
    name: "save_memory",
    description: SAVE_DESCRIPTION,
    inputSchema: saveSchema,
    maxResultChars: 500,
    checkPermissions(input) {
      return Promise.resolve(isMemoryType(input.type) ? { allowed: true } : { allowed: false, denyReason: TYPE_REFUSED_TEXT });
    },
    call(input) {
      return (async function* () {
        const name = String(input.name).trim();
        const description = String(input.description).trim();
        const content = String(input.content).trim();
        const found = await store.findByName(name);
        const now = Date.now();
        const record: MemoryRecord = {
          id: found?.id ?? store.newId(),
          name,
          description,
          type: String(input.type),
          content,
          pinned: found?.pinned ?? false,
          createdAt: found?.createdAt ?? now,
          updatedAt: now,
          embedding: null,
          dim: null,
          embeddingModel: null,
          filePath: found?.filePath ?? null,
        };
        await store.save(record);
        embedder.scheduleEmbed(record.id);
        yield* final(found ? `已更新 memory「${name}」(id=${record.id})` : `已保存新 memory「${name}」(id=${record.id})`);
      })();
    },
  };
}

export function createUpdateMemoryTool(store: MemoryToolStore, embedder: MemoryToolEmbedder): Tool {
  return {
    ...common,
    name: "update_memory",
    description: UPDATE_DESCRIPTION,
    inputSchema: updateSchema,
    maxResultChars: 500,
    checkPermissions: () => Promise.resolve({ allowed: true }),
    call: onLocatedMemory(store, async (found, input) => {
      const record: MemoryRecord = { ...found };
      let textChanged = false;
      if (typeof input.content === "string" && input.content.trim() !== "") {
        record.content = input.content.trim();
        textChanged = true;
      }
      if (typeof input.description === "string" && input.description.trim() !== "") {
        record.description = input.description.trim();
        textChanged = true;
      }
      if (textChanged) {
        record.embedding = null;
        record.dim = null;
        record.embeddingModel = null;
      }
      const changes: string[] = [];
      if (textChanged) changes.push("内容");
      if (typeof input.pinned === "boolean" && input.pinned !== found.pinned) {
        record.pinned = input.pinned;
        changes.push(input.pinned ? "pin" : "取消 pin");
      }
      await store.save(record);
      if (textChanged) embedder.scheduleEmbed(record.id);
      return `已更新 memory「${record.name}」:${changes.length > 0 ? changes.join(" + ") : "(无变化)"}`;
    }),
  };
}

export function createDeleteMemoryTool(store: MemoryToolStore): Tool {
  return {
    ...common,
    name: "delete_memory",
    description: DELETE_DESCRIPTION,
    inputSchema: deleteSchema,
    maxResultChars: 1000,
    checkPermissions: () => Promise.resolve({ allowed: true }),
    call: onLocatedMemory(store, async (found) => {
      await store.delete(found.id);
      return `已删除 memory「${found.name}」`;
    }),
  };
}
