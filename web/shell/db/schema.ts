// The tables of "sqlite:kelvro.db" as the query builder sees them. The host's
// migrations create and change the database; this declaration only names tables
// and columns for queries and never creates or alters anything. Columns are not
// listed in the database's order, and the conversations index is declared without
// its descending order: neither changes a query.
//
// Times are epoch milliseconds, flags 0/1 (boolean fields), JSON columns JSON text.
import { index, integer, primaryKey, real, sqliteTable, text, uniqueIndex } from "drizzle-orm/sqlite-core";
import { EmbeddingColumn } from "./embedding";

export const conversations = sqliteTable(
  "conversations",
  {
    id: text("id").primaryKey().notNull(),
    title: text("title").notNull().default(""),
    createdAt: integer("created_at").notNull(),
    updatedAt: integer("updated_at").notNull(),
    totalInputTokens: integer("total_input_tokens").notNull().default(0),
    totalOutputTokens: integer("total_output_tokens").notNull().default(0),
    totalCacheReadTokens: integer("total_cache_read_tokens").notNull().default(0),
    /** Exact input tokens of the whole context of the last turn (context indicator). */
    lastTurnInputTokens: integer("last_turn_input_tokens").notNull().default(0),
    nextCitationId: integer("next_citation_id").notNull().default(1),
    /** Working folder chosen by the user; null: the conversation's own folder. */
    workdirPath: text("workdir_path"),
  },
  (t) => [index("idx_conversations_updated_at").on(t.updatedAt)],
);

export const messages = sqliteTable(
  "messages",
  {
    id: text("id").primaryKey().notNull(),
    conversationId: text("conversation_id")
      .notNull()
      .references(() => conversations.id, { onDelete: "cascade" }),
    /** Order within the conversation, from 0. */
    position: integer("position").notNull(),
    /** "user", "assistant", "tool" or "system". */
    role: text("role").notNull(),
    content: text("content"),
    contentBlocksJson: text("content_blocks_json"),
    attachmentsJson: text("attachments_json"),
    reasoningContent: text("reasoning_content"),
    toolCallId: text("tool_call_id"),
    toolCallsJson: text("tool_calls_json"),
    createdAt: integer("created_at").notNull(),
  },
  (t) => [
    uniqueIndex("uniq_messages_conv_position").on(t.conversationId, t.position),
    index("idx_messages_conv_created").on(t.conversationId, t.createdAt),
  ],
);

export const citations = sqliteTable(
  "citations",
  {
    citationId: integer("citation_id").notNull(),
    conversationId: text("conversation_id")
      .notNull()
      .references(() => conversations.id, { onDelete: "cascade" }),
    title: text("title").notNull(),
    source: text("source").notNull(),
    snippet: text("snippet").notNull(),
    relevance: real("relevance"),
    toolUseId: text("tool_use_id"),
  },
  (t) => [primaryKey({ columns: [t.conversationId, t.citationId] })],
);

export const memories = sqliteTable("memories", {
  id: text("id").primaryKey().notNull(),
  name: text("name").notNull(),
  description: text("description").notNull(),
  type: text("type").notNull(),
  content: text("content").notNull(),
  createdAt: integer("created_at").notNull(),
  updatedAt: integer("updated_at").notNull(),
  pinned: integer("pinned", { mode: "boolean" }).notNull().default(false),
  embedding: EmbeddingColumn("embedding"),
  dim: integer("dim"),
  embeddingModel: text("embedding_model"),
  filePath: text("file_path"),
});

export const appMeta = sqliteTable("app_meta", {
  key: text("key").primaryKey().notNull(),
  value: text("value").notNull(),
});

export const spaces = sqliteTable(
  "spaces",
  {
    id: text("id").primaryKey().notNull(),
    name: text("name").notNull(),
    color: text("color"),
    position: integer("position").notNull().default(0),
    isDefault: integer("is_default", { mode: "boolean" }).notNull().default(false),
    createdAt: integer("created_at").notNull(),
    updatedAt: integer("updated_at").notNull(),
  },
  (t) => [index("idx_spaces_position").on(t.position)],
);

export const knowledgeItems = sqliteTable(
  "knowledge_items",
  {
    id: text("id").primaryKey().notNull(),
    spaceId: text("space_id").references(() => spaces.id, { onDelete: "set null" }),
    displayName: text("display_name").notNull(),
    blobHash: text("blob_hash").notNull(),
    mimeType: text("mime_type").notNull(),
    sizeBytes: integer("size_bytes").notNull(),
    sourceUrl: text("source_url"),
    aiSummary: text("ai_summary"),
    summaryStatus: text("summary_status").notNull().default("pending"),
    indexStatus: text("index_status").notNull().default("pending"),
    /** "library" for imported documents, "outputs" for files produced in a conversation. */
    category: text("category").notNull().default("library"),
    sourceConversationId: text("source_conversation_id"),
    sourceMessageId: text("source_message_id"),
    localPath: text("local_path"),
    createdAt: integer("created_at").notNull(),
    updatedAt: integer("updated_at").notNull(),
  },
  (t) => [
    index("idx_knowledge_items_space").on(t.spaceId),
    index("idx_knowledge_items_category").on(t.category),
    index("idx_knowledge_items_blob_hash").on(t.blobHash),
    index("idx_knowledge_items_source_conv").on(t.sourceConversationId),
  ],
);

export const knowledgeExtractedTexts = sqliteTable("knowledge_extracted_texts", {
  itemId: text("item_id")
    .primaryKey()
    .notNull()
    .references(() => knowledgeItems.id, { onDelete: "cascade" }),
  content: text("content").notNull(),
});

export const knowledgeChunks = sqliteTable(
  "knowledge_chunks",
  {
    id: text("id").primaryKey().notNull(),
    itemId: text("item_id")
      .notNull()
      .references(() => knowledgeItems.id, { onDelete: "cascade" }),
    position: integer("position").notNull(),
    content: text("content").notNull(),
    embedding: EmbeddingColumn("embedding"),
    dim: integer("dim"),
    embeddingModel: text("embedding_model"),
    createdAt: integer("created_at").notNull(),
  },
  (t) => [index("idx_knowledge_chunks_item").on(t.itemId)],
);

export const agentTasks = sqliteTable(
  "agent_tasks",
  {
    id: text("id").primaryKey().notNull(),
    /** No foreign key: deleting a conversation leaves its tasks. */
    conversationId: text("conversation_id").notNull(),
    subject: text("subject").notNull(),
    activeForm: text("active_form"),
    /** "pending", "in_progress", "completed" or "cancelled". */
    status: text("status").notNull().default("pending"),
    /** JSON text. */
    metadata: text("metadata"),
    position: integer("position").notNull().default(0),
    createdAt: integer("created_at").notNull(),
    updatedAt: integer("updated_at").notNull(),
  },
  (t) => [index("idx_agent_tasks_conv").on(t.conversationId), index("idx_agent_tasks_status").on(t.status)],
);

export const fileHistorySnapshots = sqliteTable(
  "file_history_snapshots",
  {
    conversationId: text("conversation_id")
      .notNull()
      .references(() => conversations.id, { onDelete: "cascade" }),
    messageId: text("message_id").notNull(),
    /** JSON object: tracked path → {backupFileName, version, backupTime}. */
    backupsJson: text("backups_json").notNull(),
    timestamp: integer("timestamp").notNull(),
  },
  (t) => [
    primaryKey({ columns: [t.conversationId, t.messageId] }),
    index("idx_file_history_conv").on(t.conversationId),
  ],
);

export const diagrams = sqliteTable(
  "diagrams",
  {
    id: text("id").primaryKey().notNull(),
    toolUseId: text("tool_use_id").notNull().unique(),
    conversationId: text("conversation_id")
      .notNull()
      .references(() => conversations.id, { onDelete: "cascade" }),
    sourceMessageId: text("source_message_id"),
    specJson: text("spec_json").notNull(),
    baseSpecJson: text("base_spec_json").notNull(),
    createdAt: integer("created_at").notNull(),
    updatedAt: integer("updated_at").notNull(),
  },
  (t) => [index("idx_diagrams_conv").on(t.conversationId)],
);

/** The twelve tables, under the names the query builder knows them by. */
export const DbSchema = {
  conversations,
  messages,
  citations,
  memories,
  appMeta,
  spaces,
  knowledgeItems,
  knowledgeExtractedTexts,
  knowledgeChunks,
  agentTasks,
  fileHistorySnapshots,
  diagrams,
};
export type DbSchema = typeof DbSchema;
