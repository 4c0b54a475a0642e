/*
 * Defines the schema of the application's SQLite database as a chain of SQL scripts and hands them
 * out as one numbered list. Each script starts from the tables its predecessors left, so a table's
 * present shape is its last CREATE plus the ALTERs that follow it. Two of the scripts drop tables
 * and build them anew, losing their rows; the later ones only add columns or tables. The SQL
 * comments and line breaks lie inside the string literals, so they belong to the recorded text
 * just as the statements do.
 */
#include "migrations.hpp"

namespace kelvro {

namespace {

// The texts below are recorded by their digest in every database that applied them: once a
// migration has shipped, its text never changes. A schema change is a new migration.

constexpr const char* kPhase0Initial = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  total_input_tokens INTEGER NOT NULL DEFAULT 0,
  total_output_tokens INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at DESC);

CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created ON messages(conversation_id, created_at);
)sql";

// The drops are what make the new shape take hold: with the old tables still there, CREATE TABLE
// IF NOT EXISTS would succeed without doing anything, and messages would have no position column.
// messages goes before conversations because it references it. Citation numbers are unique per
// conversation only, so two conversations can both have a citation 1, while a second message at
// position 3 of one conversation is refused. knowledge_folders.parent_id is no foreign key, so
// deleting a folder leaves its subfolders with the old parent id. The ON DELETE rules act only on
// connections with SQLite's foreign_keys setting turned on.
constexpr const char* kPhase1FullSchema = R"sql(
-- 第一阶段的完整表结构：重建会话与消息表（消息带序号、推理内容与工具调用），
-- 并新增引用、长期记忆、应用元数据、知识库（文件夹、条目、标签、提取文本、分块）和任务表。
-- 旧的会话与消息表不保留数据，直接删除后重建。
DROP INDEX IF EXISTS idx_messages_conv_created;
DROP INDEX IF EXISTS idx_conversations_updated_at;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS conversations;

CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  total_input_tokens INTEGER NOT NULL DEFAULT 0,
  total_output_tokens INTEGER NOT NULL DEFAULT 0,
  total_cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  next_citation_id INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(updated_at DESC);

-- 消息：同一会话内 position 唯一，从 0 开始。
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  reasoning_content TEXT,
  tool_call_id TEXT,
  tool_calls_json TEXT,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uniq_messages_conv_position ON messages(conversation_id, position);
CREATE INDEX IF NOT EXISTS idx_messages_conv_created ON messages(conversation_id, created_at);

-- 引用：每个会话内按编号存放的来源。
CREATE TABLE IF NOT EXISTS citations (
  citation_id INTEGER NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  source TEXT NOT NULL,
  snippet TEXT NOT NULL,
  relevance REAL,
  tool_use_id TEXT,
  PRIMARY KEY (conversation_id, citation_id)
);

-- 长期记忆，向量以 32 位浮点的原始字节存放。
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  embedding BLOB,
  dim INTEGER,
  embedding_model TEXT
);

-- 应用级键值对。
CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);

-- 知识库：文件夹树。
CREATE TABLE IF NOT EXISTS knowledge_folders (
  id TEXT PRIMARY KEY NOT NULL,
  parent_id TEXT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  category TEXT NOT NULL DEFAULT 'library',
  source_conversation_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_knowledge_folders_parent ON knowledge_folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_knowledge_folders_category ON knowledge_folders(category);

-- 知识库条目：删除文件夹时条目保留，folder_id 置空。
CREATE TABLE IF NOT EXISTS knowledge_items (
  id TEXT PRIMARY KEY NOT NULL,
  folder_id TEXT REFERENCES knowledge_folders(id) ON DELETE SET NULL,
  display_name TEXT NOT NULL,
  blob_hash TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  source_url TEXT,
  ai_summary TEXT,
  summary_status TEXT NOT NULL DEFAULT 'pending',
  index_status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  category TEXT NOT NULL DEFAULT 'library',
  source_conversation_id TEXT,
  source_message_id TEXT,
  local_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_folder ON knowledge_items(folder_id);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_category ON knowledge_items(category);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_blob_hash ON knowledge_items(blob_hash);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_source_conv ON knowledge_items(source_conversation_id);

-- 标签与条目-标签关联。
CREATE TABLE IF NOT EXISTS knowledge_tags (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  color TEXT
);
CREATE TABLE IF NOT EXISTS knowledge_item_tags (
  item_id TEXT NOT NULL REFERENCES knowledge_items(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES knowledge_tags(id) ON DELETE CASCADE,
  PRIMARY KEY (item_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_knowledge_item_tags_tag ON knowledge_item_tags(tag_id);

-- 每个条目一份提取出的文本。
CREATE TABLE IF NOT EXISTS knowledge_extracted_texts (
  item_id TEXT PRIMARY KEY NOT NULL REFERENCES knowledge_items(id) ON DELETE CASCADE,
  content TEXT NOT NULL
);

-- 条目文本的向量分块。
CREATE TABLE IF NOT EXISTS knowledge_chunks (
  id TEXT PRIMARY KEY NOT NULL,
  item_id TEXT NOT NULL REFERENCES knowledge_items(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  content TEXT NOT NULL,
  embedding BLOB,
  dim INTEGER,
  embedding_model TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_item ON knowledge_chunks(item_id);

-- 智能体的任务清单（按会话，不设外键：删除会话不会连带删除任务）。
CREATE TABLE IF NOT EXISTS agent_tasks (
  id TEXT PRIMARY KEY NOT NULL,
  conversation_id TEXT NOT NULL,
  subject TEXT NOT NULL,
  active_form TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  metadata TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_conv ON agent_tasks(conversation_id);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_status ON agent_tasks(status);
)sql";

// Tables that reference others are dropped first: the tag links, chunks and extracted texts point
// at items, and items point at folders. Chunks and extracted texts come back with the same
// columns; they are emptied too because their item_id values would name items that no longer
// exist. Dropping knowledge_items also removes its indexes, which frees names such as
// idx_knowledge_items_category for reuse. No space is inserted here, so the table starts empty,
// and is_default is a plain integer that the schema accepts on several rows.
constexpr const char* kSpaceModel = R"sql(
-- 知识库改为“空间”模型：去掉文件夹与标签，条目改挂在空间下。
-- 旧的知识库表不保留数据，按依赖顺序删除后重建。
DROP TABLE IF EXISTS knowledge_item_tags;
DROP TABLE IF EXISTS knowledge_chunks;
DROP TABLE IF EXISTS knowledge_extracted_texts;
DROP TABLE IF EXISTS knowledge_items;
DROP TABLE IF EXISTS knowledge_tags;
DROP TABLE IF EXISTS knowledge_folders;

-- 空间。
CREATE TABLE IF NOT EXISTS spaces (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  color TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_spaces_position ON spaces(position);

-- 条目：删除空间时条目保留，space_id 置空。
CREATE TABLE IF NOT EXISTS knowledge_items (
  id TEXT PRIMARY KEY NOT NULL,
  space_id TEXT REFERENCES spaces(id) ON DELETE SET NULL,
  display_name TEXT NOT NULL,
  blob_hash TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  source_url TEXT,
  ai_summary TEXT,
  summary_status TEXT NOT NULL DEFAULT 'pending',
  index_status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  category TEXT NOT NULL DEFAULT 'library',
  source_conversation_id TEXT,
  source_message_id TEXT,
  local_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_space ON knowledge_items(space_id);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_category ON knowledge_items(category);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_blob_hash ON knowledge_items(blob_hash);
CREATE INDEX IF NOT EXISTS idx_knowledge_items_source_conv ON knowledge_items(source_conversation_id);

CREATE TABLE IF NOT EXISTS knowledge_extracted_texts (
  item_id TEXT PRIMARY KEY NOT NULL REFERENCES knowledge_items(id) ON DELETE CASCADE,
  content TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS knowledge_chunks (
  id TEXT PRIMARY KEY NOT NULL,
  item_id TEXT NOT NULL REFERENCES knowledge_items(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  content TEXT NOT NULL,
  embedding BLOB,
  dim INTEGER,
  embedding_model TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_item ON knowledge_chunks(item_id);
)sql";

// Existing memories keep their content and get NULL as file_path, so readers must cope with rows
// that have no path. SQLite's ADD COLUMN has no IF NOT EXISTS form: running this a second time
// fails with a duplicate column, unlike the CREATE scripts, so it relies on being applied once.
constexpr const char* kMemoryFilePath = R"sql(
-- 记忆改为以 Markdown 文件为主，表中记录文件路径（topics/<name>.md）。
ALTER TABLE memories ADD COLUMN file_path TEXT;
)sql";

// The column is nullable and has no default, so conversations created before this step read NULL
// and stay on their own folder without any backfill.
constexpr const char* kConversationWorkdirPath = R"sql(
-- 会话可以指定工作目录；为空表示使用会话自己的默认目录。
ALTER TABLE conversations ADD COLUMN workdir_path TEXT;
)sql";

// The key is the pair, so a plain second INSERT for the same message in the same conversation
// fails; a writer has to update or replace the row. Only conversation_id is a foreign key:
// deleting a conversation takes its snapshots along, but deleting a single message leaves its
// snapshot behind.
constexpr const char* kFileHistorySnapshots = R"sql(
-- 文件历史快照：每条改动过文件的消息一份，记录各文件的备份名与版本。
CREATE TABLE IF NOT EXISTS file_history_snapshots (
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  backups_json TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_file_history_conv ON file_history_snapshots(conversation_id);
)sql";

// SQLite accepts a NOT NULL column on an existing table only with a non-null default, hence
// DEFAULT 0. Older conversations therefore read 0 until a value is written, which cannot be told
// apart from a recorded 0.
constexpr const char* kConversationLastTurnInputTokens = R"sql(
-- 记录上一轮完整上下文的输入 token 数，切换、回退或重启后上下文指示仍然准确。
ALTER TABLE conversations ADD COLUMN last_turn_input_tokens INTEGER NOT NULL DEFAULT 0;
)sql";

// UNIQUE covers the whole table, not one conversation, and gives SQLite an index for lookups by
// tool_use_id as well as a conflict target for upserts. Both spec columns are required, so a row
// cannot be stored with the edited spec alone. source_message_id may be NULL and is not a foreign
// key, so a row outlives its message but not its conversation.
constexpr const char* kDiagramsTable = R"sql(
-- 用户编辑过的图表版本：每个工具调用最多一份（tool_use_id 唯一）。
CREATE TABLE IF NOT EXISTS diagrams (
  id TEXT PRIMARY KEY NOT NULL,
  tool_use_id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  source_message_id TEXT,
  spec_json TEXT NOT NULL,
  base_spec_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_diagrams_conv ON diagrams(conversation_id);
)sql";

// Rows written earlier hold NULL here and are still read from content. Version 2 already made
// content nullable, so a message can carry its blocks alone.
constexpr const char* kMessagesContentBlocks = R"sql(
-- 多模态消息：文本块与图片块以 JSON 存放；非空时它就是消息的内容。
ALTER TABLE messages ADD COLUMN content_blocks_json TEXT;
)sql";

// Kept apart from content_blocks_json so that code assembling the model's input from the content
// columns does not meet these entries. SQLite stores the JSON as plain text and does not check its
// form; older messages have NULL.
constexpr const char* kMessagesAttachments = R"sql(
-- 拖到消息上的非图片文件 {name, ext, absPath} 列表，只在界面上显示为附件，不发给模型。
ALTER TABLE messages ADD COLUMN attachments_json TEXT;
)sql";

}  // namespace

// Builds a new vector on each call and keeps no state. The SQL pointers refer to string literals,
// which live as long as the program. A new step goes at the end with the next number, 11, and its
// own constant; the entries already here keep their number and text.
std::vector<fw::Migration> build_migrations() {
  // The order is a dependency, not just numbering. Version 3 drops tables that 2 created, 4 alters
  // the memories table from 2, and 5, 7, 9 and 10 add columns to the conversations and messages
  // that 2 rebuilt; run before 2, those columns would vanish with the dropped tables. A database
  // that has applied 1 to 7, for example, lacks only diagrams and the two JSON columns on
  // messages.
  return {
      {1, "phase0_initial", kPhase0Initial, "up"},
      {2, "phase1_full_schema", kPhase1FullSchema, "up"},
      {3, "space_model", kSpaceModel, "up"},
      {4, "memory_file_path", kMemoryFilePath, "up"},
      {5, "conversation_workdir_path", kConversationWorkdirPath, "up"},
      {6, "file_history_snapshots", kFileHistorySnapshots, "up"},
      {7, "conversation_last_turn_input_tokens", kConversationLastTurnInputTokens, "up"},
      {8, "diagrams_table_for_editable_artifacts", kDiagramsTable, "up"},
      {9, "messages_content_blocks_for_multimodal", kMessagesContentBlocks, "up"},
      {10, "messages_attachments_json_for_ui", kMessagesAttachments, "up"},
  };
}

}  // namespace kelvro
