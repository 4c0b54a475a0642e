// The ten migrations and the load that applies them: bookkeeping, refusals, rollback of a
// failing migration, and the schema they leave behind.
#include "sql_test_support.hpp"

#include <thread>

namespace kelvro::test {
namespace {

using ::testing::HasSubstr;

// The argument is pasted after FROM, so it may carry a WHERE clause as well as a table name. An
// aggregate without GROUP BY yields one row even for an empty table, which makes the [0] valid and
// the answer 0.
std::int64_t count(SqlApp& db, const std::string& from_where) {
  return db.rows("SELECT count(*) AS n FROM " + from_where)[0]["n"].get<std::int64_t>();
}

// Ordering by cid gives the table's own column order, in which ALTER TABLE ADD COLUMN puts new
// columns last. A table that does not exist gives an empty list here, not an error.
std::vector<std::string> column_names(SqlApp& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : db.rows("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"))
    out.push_back(r["name"].get<std::string>());
  return out;
}

// The fixture holds only the directory. Each test builds its own SqlApp over it, so it can pass an
// altered migration list or open the same database again as a later process would.
class Migrations : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path file() const { return tmp.path() / "config/com.kelvro.app/kelvro.db"; }
};

TEST_F(Migrations, EmptyFileGetsExactlyTheTwelveTablesAndTenBookkeepingRows) {
  SqlApp db(tmp.path());
  EXPECT_FALSE(stdfs::exists(file())) << "nothing is opened before the first load";
  auto a = db.load();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, kDb);
  EXPECT_TRUE(stdfs::exists(file()));

  // The list has thirteen names: the twelve tables of the schema plus applied_migrations. An
  // AUTOINCREMENT column anywhere would add sqlite_sequence to it and fail the comparison.
  std::vector<std::string> tables;
  for (const auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    tables.push_back(r["name"].get<std::string>());
  EXPECT_EQ(tables, (std::vector<std::string>{"agent_tasks", "app_meta", "applied_migrations", "citations",
                                              "conversations", "diagrams", "file_history_snapshots", "knowledge_chunks",
                                              "knowledge_extracted_texts", "knowledge_items", "memories", "messages",
                                              "spaces"}));

  auto book = db.rows(
      "SELECT version, description, success, length(checksum) AS len, execution_time, installed_on "
      "FROM applied_migrations ORDER BY version");
  // Fatal, because the loop below indexes ten rows.
  ASSERT_EQ(book.size(), 10u);
  auto migrations = build_migrations();
  // Rows come sorted by version, so index i must hold version i + 1: a gap or a different starting
  // number fails at the first row it shifts.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(book[i]["version"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(book[i]["description"], migrations[i].description);
    EXPECT_EQ(book[i]["success"], 1);
    // length() counts bytes for a BLOB, so 32 means the raw digest; the same digest stored as hex
    // text would give 64.
    EXPECT_EQ(book[i]["len"], 32) << "SHA-256 of the text";
    EXPECT_GE(book[i]["execution_time"].get<std::int64_t>(), 0) << "measured after the commit";
    EXPECT_TRUE(book[i]["installed_on"].is_string());
  }

  // Column order as the database holds it after the last migration.
  EXPECT_EQ(column_names(db, "conversations"),
            (std::vector<std::string>{"id", "title", "created_at", "updated_at", "total_input_tokens",
                                      "total_output_tokens", "total_cache_read_tokens", "next_citation_id",
                                      "workdir_path", "last_turn_input_tokens"}));
  EXPECT_EQ(column_names(db, "messages"),
            (std::vector<std::string>{"id", "conversation_id", "position", "role", "content", "reasoning_content",
                                      "tool_call_id", "tool_calls_json", "created_at", "content_blocks_json",
                                      "attachments_json"}));
  EXPECT_EQ(column_names(db, "memories").back(), "file_path");
  // The position matters, not just the presence: adding space_id to a finished table with ALTER
  // TABLE would put it last and fail here.
  EXPECT_EQ(column_names(db, "knowledge_items")[1], "space_id");

  std::vector<std::string> indexes;
  // The filter drops the indexes SQLite creates by itself for PRIMARY KEY and UNIQUE constraints.
  // Unique indexes made by name, such as uniq_messages_conv_position, stay in the list.
  for (const auto& r : db.rows(
           "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name"))
    indexes.push_back(r["name"].get<std::string>());
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "idx_agent_tasks_conv", "idx_agent_tasks_status", "idx_conversations_updated_at", "idx_diagrams_conv",
                "idx_file_history_conv", "idx_knowledge_chunks_item", "idx_knowledge_items_blob_hash",
                "idx_knowledge_items_category", "idx_knowledge_items_source_conv", "idx_knowledge_items_space",
                "idx_messages_conv_created", "idx_spaces_position", "uniq_messages_conv_position"}));
  // The name list above says nothing of sort direction, so it is read from the CREATE INDEX text
  // SQLite keeps. The match depends on how the migration spells it.
  auto updated_at = db.rows("SELECT sql FROM sqlite_master WHERE name = 'idx_conversations_updated_at'");
  EXPECT_THAT(updated_at[0]["sql"].get<std::string>(), HasSubstr("updated_at DESC"));
  // SQLite keeps this setting per connection, not in the file. The cascades and the orphan check
  // in the Schema tests depend on it being on.
  EXPECT_EQ(db.rows("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
}

TEST_F(Migrations, LaterLoadsApplyNothingInThisProcessOrTheNext) {
  {
    SqlApp db(tmp.path());
    ASSERT_TRUE(db.load().ok);
    // 12345 marks the rows of the first run. A migration that ran again and recorded itself anew
    // would lose the mark, which a plain count of ten rows could not show.
    db.exec_ok("UPDATE applied_migrations SET execution_time = 12345");
    auto again = db.load();
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(count(db, "applied_migrations WHERE execution_time = 12345"), 10);
  }
  // The first app has been destroyed at the end of the block, so this one starts from nothing but
  // the file on disk.
  SqlApp next(tmp.path());
  ASSERT_TRUE(next.load().ok);
  EXPECT_EQ(count(next, "applied_migrations"), 10);
  EXPECT_EQ(count(next, "applied_migrations WHERE execution_time = 12345"), 10) << "no migration ran again";
}

TEST_F(Migrations, RacingLoadsMigrateOnce) {
  SqlApp db(tmp.path());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // only its own element and the reads come after the joins, hence no lock.
  std::vector<fw::Answer> answers(8);
  // The index is captured by value because the loop variable changes while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { answers[i] = db.load(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, kDb);
  }
  EXPECT_EQ(count(db, "applied_migrations"), 10);
}

TEST_F(Migrations, ModifiedTextRefusesTheLoadAndEveryLaterOne) {
  { ASSERT_TRUE(SqlApp(tmp.path()).load().ok); }
  auto changed = build_migrations();
  // Index 3 is version 4. A comment changes nothing the SQL does, yet the load must still refuse
  // it: the recorded checksum covers the text, not its effect.
  changed[3].sql += "\n-- 改过的文本\n";
  SqlApp db(tmp.path(), changed);
  // The second round checks that the first refusal leaves no state behind that would let a
  // repeated load pass.
  for (int i = 0; i < 2; ++i) {
    auto a = db.load();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "migration 4 was previously applied but has been modified");
  }
  // A refused load must not leave the database usable: queries get the same treatment as if load
  // had not been called.
  auto q = db.select("SELECT 1");
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.error, "database sqlite:kelvro.db is not loaded");
}

TEST_F(Migrations, RecordedVersionsThatAreUnknownOrUnfinishedRefuseTheLoad) {
  { ASSERT_TRUE(SqlApp(tmp.path()).load().ok); }
  struct Case {
    const char* name;
    const char* damage;
    const char* repair;
    const char* error;
  } cases[] = {
      {"written by a later version",
       "INSERT INTO applied_migrations (version, description, success, checksum, execution_time) "
       "VALUES (11, 'future', 1, x'00', 5)",
       "DELETE FROM applied_migrations WHERE version = 11",
       "migration 11 was previously applied but is missing in the resolved migrations"},
      {"partly applied", "UPDATE applied_migrations SET success = 0 WHERE version = 7",
       "UPDATE applied_migrations SET success = 1 WHERE version = 7",
       "migration 7 is partially applied; repair the database and remove its row from applied_migrations"},
  };
  // Both cases share one database, so each repair must restore it fully before the next case
  // damages it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage is done outside the app and before it is constructed, so its first load already
    // meets it.
    raw_exec(file(), c.damage);
    SqlApp db(tmp.path());
    auto a = db.load();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_FALSE(db.load().ok) << "fails the same way until the cause is removed";
    raw_exec(file(), c.repair);
    // The same app object loads again after the repair, which shows that a failure is not
    // remembered and no restart is needed.
    auto fixed = db.load();
    EXPECT_TRUE(fixed.ok) << fixed.error;
  }
}

TEST_F(Migrations, FailingMigrationRollsBackAloneAndStopsTheRun) {
  auto broken = build_migrations();
  // Index 4 is version 5. The first two statements are valid and the third fails, so there is a
  // new column and a new table for the rollback to undo.
  broken[4].sql =
      "ALTER TABLE conversations ADD COLUMN workdir_path TEXT;\n"
      "CREATE TABLE half_done (x INTEGER);\n"
      "INSERT INTO no_such_table VALUES (1);\n";
  {
    SqlApp db(tmp.path(), broken);
    auto a = db.load();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "migration 5 (conversation_workdir_path) failed: no such table: no_such_table");
    // Equal errors also show the rollback worked: had the column survived the first attempt, the
    // retry would stop at the ALTER TABLE with a duplicate column error instead.
    auto again = db.load();
    EXPECT_EQ(again.error, a.error) << "a later load retries and fails the same way";
  }
  // The four before it stay applied; nothing of the fifth is left.
  sqlite3* raw = nullptr;
  // Read through a separate plain connection, since the app refuses queries on a database whose
  // load failed, and loading the correct list would change the state under test.
  ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
  // Uses EXPECT because the ASSERT macros return without a value and would not compile in a lambda
  // that returns one. The statement is finalized each time, as sqlite3_close refuses to close
  // while one is open.
  auto scalar = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, q, -1, &st, nullptr), SQLITE_OK) << q;
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(scalar("SELECT count(*) FROM applied_migrations"), 4);
  // Together with the count this rules out a gap: four rows ending at version 5, say, would pass
  // the count alone.
  EXPECT_EQ(scalar("SELECT max(version) FROM applied_migrations"), 4);
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM pragma_table_info('conversations') WHERE name = 'workdir_path'"), 0);
  sqlite3_close(raw);

  // Once the text is right, the next process applies the rest.
  SqlApp fixed(tmp.path());
  // Versions 1 to 4 match because only the text of version 5 was altered, and the failed attempt
  // recorded no checksum for version 5 that could now differ.
  auto ok = fixed.load();
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(count(fixed, "applied_migrations"), 10);
}

// Rows the schema's keys, defaults and cascades must give.
class Schema : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // database without its schema.
  void SetUp() override {
    auto a = db.load();
    ASSERT_TRUE(a.ok) << a.error;
  }
  // Must be declared before db, whose initializer reads its path. Members are destroyed in reverse
  // order, so the database is gone before the directory object is.
  TempDir tmp;
  SqlApp db{tmp.path()};
};

TEST_F(Schema, ConversationDefaults) {
  db.exec_ok("INSERT INTO conversations (id, created_at, updated_at) VALUES (?, ?, ?)", {"conv_1", 10, 20});
  auto r = db.rows("SELECT * FROM conversations")[0];
  // Comparing the whole dump pins column names, order and values at once; a new column on
  // conversations has to be added here too.
  EXPECT_EQ(fw::dump_compact(r),
            R"({"id":"conv_1","title":"","created_at":10,"updated_at":20,"total_input_tokens":0,)"
            R"("total_output_tokens":0,"total_cache_read_tokens":0,"next_citation_id":1,"workdir_path":null,)"
            R"("last_turn_input_tokens":0})");
  db.exec_ok(
      "INSERT INTO memories (id, name, description, type, content, created_at, updated_at) "
      "VALUES ('m', 'n', 'd', 'user', 'c', 1, 1)");
  EXPECT_EQ(db.rows("SELECT pinned FROM memories")[0]["pinned"], 0);
  db.exec_ok(
      "INSERT INTO knowledge_items (id, display_name, blob_hash, mime_type, size_bytes, created_at, updated_at) "
      "VALUES ('item_1', 'a.pdf', 'h', 'application/pdf', 3, 1, 1)");
  EXPECT_EQ(fw::dump_compact(db.rows("SELECT summary_status, index_status, category FROM knowledge_items")[0]),
            R"({"summary_status":"pending","index_status":"pending","category":"library"})");
}

TEST_F(Schema, DeletingAConversationCascadesButLeavesItsTasks) {
  // c2 gets the same child rows as c1 and is not deleted, so a delete that reaches too far is
  // caught.
  db.exec_ok("INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 1, 1), ('c2', 1, 1)");
  for (const char* c : {"c1", "c2"}) {
    ojson v = {c};
    // ?1 appears several times but takes one bound value: for c1 the message id becomes c1_m and
    // the conversation id c1.
    db.exec_ok(
        "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?1 || '_m', ?1, 0, 'user', 1)",
        v);
    // Both conversations use citation_id 1, so the key must be unique within a conversation, not
    // across the table.
    db.exec_ok(
        "INSERT INTO citations (citation_id, conversation_id, title, source, snippet) VALUES (1, ?, 't', 's', 'x')", v);
    // Without a column list the values go by position, so a column added to this table breaks the
    // insert.
    db.exec_ok("INSERT INTO file_history_snapshots VALUES (?1, 'm', '{}', 1)", v);
    db.exec_ok(
        "INSERT INTO diagrams (id, tool_use_id, conversation_id, spec_json, base_spec_json, created_at, updated_at) "
        "VALUES (?1 || '_d', ?1 || '_t', ?1, '{}', '{}', 1, 1)",
        v);
    db.exec_ok(
        "INSERT INTO agent_tasks (id, conversation_id, subject, created_at, updated_at) VALUES (?1 || '_task', ?1, "
        "'s', 1, 1)",
        v);
  }
  auto del = db.execute("DELETE FROM conversations WHERE id = ?", {"c1"});
  ASSERT_TRUE(del.ok) << del.error;
  // Only the conversation itself is counted; SQLite leaves rows removed by foreign key actions out
  // of the change count.
  EXPECT_EQ(del.value[0], 1);
  for (const char* t : {"messages", "citations", "file_history_snapshots", "diagrams"}) {
    EXPECT_EQ(count(db, std::string(t) + " WHERE conversation_id = 'c1'"), 0) << t;
    EXPECT_EQ(count(db, std::string(t) + " WHERE conversation_id = 'c2'"), 1) << t;
  }
  // The task keeps its conversation_id too: the reference is neither cascaded nor set to null.
  EXPECT_EQ(count(db, "agent_tasks WHERE conversation_id = 'c1'"), 1);
}

TEST_F(Schema, SpacesAndItems) {
  db.exec_ok("INSERT INTO spaces (id, name, created_at, updated_at) VALUES ('space_1', 'S', 1, 1)");
  EXPECT_EQ(fw::dump_compact(db.rows("SELECT position, is_default FROM spaces")[0]),
            R"({"position":0,"is_default":0})");
  db.exec_ok(
      "INSERT INTO knowledge_items (id, space_id, display_name, blob_hash, mime_type, size_bytes, created_at, "
      "updated_at) "
      "VALUES ('item_1', 'space_1', 'a', 'h', 'text/plain', 1, 1, 1)");
  db.exec_ok("INSERT INTO knowledge_extracted_texts VALUES ('item_1', 'text')");
  db.exec_ok(
      "INSERT INTO knowledge_chunks (id, item_id, position, content, created_at) VALUES ('item_1_chunk_0', 'item_1', "
      "0, 'c', 1)");
  // Deleting the space must keep its item and only clear the item's space_id, while deleting the
  // item below takes its text and chunks along.
  db.exec_ok("DELETE FROM spaces");
  auto item = db.rows("SELECT space_id FROM knowledge_items");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_TRUE(item[0]["space_id"].is_null());
  db.exec_ok("DELETE FROM knowledge_items");
  EXPECT_EQ(count(db, "knowledge_extracted_texts"), 0);
  EXPECT_EQ(count(db, "knowledge_chunks"), 0);
}

TEST_F(Schema, DuplicatePositionFailsWithSqlitesTextAndStoresNothing) {
  db.exec_ok("INSERT INTO conversations (id, created_at, updated_at) VALUES ('c', 1, 1)");
  const char* insert =
      "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?, 'c', ?, 'user', 1)";
  db.exec_ok(insert, {"m1", 0});
  // The id is new, so the clash can come only from the pair of conversation and position.
  auto dup = db.execute(insert, {"m2", 0});
  ASSERT_FALSE(dup.ok);
  EXPECT_EQ(dup.error, "UNIQUE constraint failed: messages.conversation_id, messages.position");
  EXPECT_EQ(count(db, "messages"), 1);
  // The next free position is accepted, so the failed insert has not blocked the conversation or
  // the connection.
  auto fk = db.execute(insert, {"m3", 1});
  EXPECT_TRUE(fk.ok);
  // Position 0 is taken only in conversation c, so the unique index has no objection and the
  // missing parent row is what fails.
  auto orphan = db.execute(
      "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES ('x', 'nope', 0, 'user', 1)");
  EXPECT_EQ(orphan.error, "FOREIGN KEY constraint failed");
  // Only the id is bound and tool_use_id is fixed, so d1 and d2 differ in id and still collide.
  auto diagram =
      "INSERT INTO diagrams (id, tool_use_id, conversation_id, spec_json, base_spec_json, created_at, updated_at) "
      "VALUES (?, 'tool_1', 'c', '{}', '{}', 1, 1)";
  db.exec_ok(diagram, {"d1"});
  EXPECT_EQ(db.execute(diagram, {"d2"}).error, "UNIQUE constraint failed: diagrams.tool_use_id");
}

}  // namespace
}  // namespace kelvro::test
