// Statements kept prepared under their text: the same text runs with each call's own values,
// follows changes of the schema, and is checked as its call demands (a batch refuses what a
// single call allows).
#include "sql/sql_database.hpp"
#include "sql_test_support.hpp"

namespace kelvro::test {
namespace {

class SqlStatementCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = db.load();
    ASSERT_TRUE(a.ok) << a.error;
    db.exec_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  }
  TempDir tmp;
  SqlApp db{tmp.path()};
};

TEST_F(SqlStatementCache, TheSameTextRunsWithTheValuesOfEachCall) {
  for (int i = 0; i < 5; ++i) db.exec_ok("INSERT INTO t (id, v) VALUES (?, ?)", {i, "v" + std::to_string(i)});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fw::dump_compact(db.rows("SELECT v FROM t WHERE id = ?", {i})),
              R"([{"v":"v)" + std::to_string(i) + R"("}])");
  // A call with the wrong number of values is refused though the text is kept prepared.
  EXPECT_EQ(db.select("SELECT v FROM t WHERE id = ?", ojson::array()).error,
            "the query has 1 placeholder(s) but 0 value(s) were given");
  EXPECT_EQ(db.select("SELECT v FROM t WHERE id = ?", {1, 2}).error,
            "the query has 1 placeholder(s) but 2 value(s) were given");
  // A failed run (the constraint) leaves the text usable with other values.
  EXPECT_EQ(db.execute("INSERT INTO t (id, v) VALUES (?, ?)", {9, "v1"}).error, "UNIQUE constraint failed: t.v");
  db.exec_ok("INSERT INTO t (id, v) VALUES (?, ?)", {9, "v9"});
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM t")[0]["n"], 6);
}

TEST_F(SqlStatementCache, AKeptStatementFollowsTheSchema) {
  db.exec_ok("INSERT INTO t (id, v) VALUES (1, 'a')");
  const std::string all = "SELECT * FROM t ORDER BY id";
  EXPECT_EQ(fw::dump_compact(db.rows(all)), R"([{"id":1,"v":"a"}])");
  db.exec_ok("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7");
  EXPECT_EQ(fw::dump_compact(db.rows(all)), R"([{"id":1,"v":"a","w":7}])");
  db.exec_ok("DROP TABLE t");
  EXPECT_EQ(db.select(all).error, "no such table: t");
  db.exec_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, other TEXT)");
  db.exec_ok("INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(fw::dump_compact(db.rows(all)), R"([{"id":2,"other":"b"}])");
  // A schema changed by another connection is seen too.
  raw_exec(tmp.path() / "config/com.kelvro.app/kelvro.db", "ALTER TABLE t ADD COLUMN z TEXT DEFAULT 'z'");
  EXPECT_EQ(fw::dump_compact(db.rows(all)), R"([{"id":2,"other":"b","z":"z"}])");
}

TEST_F(SqlStatementCache, ABatchStillRefusesTransactionsItsTextsRanOutsideIt) {
  // Each text runs alone first, where it is allowed, and then inside a batch, where it is not.
  db.exec_ok("BEGIN");
  db.exec_ok("COMMIT");
  for (const char* text : {"BEGIN", "COMMIT"}) {
    SCOPED_TRACE(text);
    auto a = db.batch(ojson::array({ojson{{"query", "INSERT INTO t (v) VALUES ('x')"}, {"values", ojson::array()}},
                                    ojson{{"query", text}, {"values", ojson::array()}}}));
    EXPECT_EQ(a.error, "statement 2 of the batch: not authorized");
    EXPECT_EQ(db.rows("SELECT count(*) AS n FROM t")[0]["n"], 0);
  }
  // Outside a batch they are allowed again.
  db.exec_ok("BEGIN");
  db.exec_ok("COMMIT");
}

// The connection itself: one kept statement per text, at most 64, none of a query of several
// statements, and none prepared before the restrictions were set.
TEST(SqlStatementCacheConnection, KeepsOneStatementPerTextWithinItsBound) {
  TempDir tmp;
  fw::sql::Database db(tmp.path() / "c.db");
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)", {});
  db.select("PRAGMA soft_heap_limit", {}, false);
  EXPECT_EQ(db.kept_statements(), 2u);
  db.restrict_to_this_file();
  EXPECT_EQ(db.kept_statements(), 0u);
  EXPECT_THROW(db.select("PRAGMA soft_heap_limit", {}, false), fw::sql::SqlError);
  for (int i = 0; i < 1000; ++i) db.execute("INSERT INTO t (v) VALUES (?)", {std::int64_t{i}});
  EXPECT_EQ(db.kept_statements(), 1u);
  db.execute("INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2)", {});
  EXPECT_EQ(db.kept_statements(), 1u);
  for (int i = 0; i < 100; ++i) db.select("SELECT " + std::to_string(i), {}, false);
  EXPECT_EQ(db.kept_statements(), 64u);
  EXPECT_EQ(fw::dump_compact(db.select("SELECT count(*) AS n FROM t", {}, false)), R"([{"n":1002}])");
}

// A kept statement that fails is not kept (nor its place); its text is prepared and kept again
// on its next run, in a batch as outside one.
TEST(SqlStatementCacheConnection, AKeptTextThatFailsIsPreparedAgain) {
  TempDir tmp;
  fw::sql::Database db(tmp.path() / "c.db");
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)", {});
  const std::string insert = "INSERT INTO t (id) VALUES (?)";
  EXPECT_EQ(db.execute(insert, {std::int64_t{1}}).last_insert_id, 1);
  EXPECT_EQ(db.kept_statements(), 2u);
  EXPECT_THROW(db.execute(insert, {std::int64_t{1}}), fw::sql::SqlError);
  EXPECT_EQ(db.kept_statements(), 1u);
  EXPECT_EQ(db.execute(insert, {std::int64_t{2}}).last_insert_id, 2);
  EXPECT_EQ(db.kept_statements(), 2u);

  auto one = [&](std::int64_t id) { return fw::sql::BatchStatement{insert, {id}, false, false}; };
  try {
    db.batch({one(3), one(4), one(3), one(5)});
    ADD_FAILURE() << "the batch did not fail";
  } catch (const fw::sql::SqlError& e) {
    EXPECT_STREQ(e.what(), "statement 3 of the batch: UNIQUE constraint failed: t.id");
  }
  EXPECT_EQ(db.kept_statements(), 2u);
  EXPECT_EQ(fw::dump_compact(db.batch({one(3), one(4), one(5)})), "[[1,3],[1,4],[1,5]]");
  EXPECT_EQ(db.kept_statements(), 3u);
  EXPECT_EQ(fw::dump_compact(db.select("SELECT group_concat(id) AS ids FROM t", {}, false)),
            R"([{"ids":"1,2,3,4,5"}])");
}

// The statements of a batch that share a text run on one prepared statement: the batch
// prepares it once, and a second batch takes the same one again.
TEST(SqlStatementCacheConnection, ABatchOfOneTextPreparesItOnce) {
  TempDir tmp;
  fw::sql::Database db(tmp.path() / "c.db");
  db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", {});
  const std::string insert = "INSERT INTO t (id, v) VALUES (?, ?)";
  auto batch = [&](std::int64_t from, std::int64_t count) {
    std::vector<fw::sql::BatchStatement> statements;
    for (std::int64_t i = from; i < from + count; ++i)
      statements.push_back({insert, {i, "v" + std::to_string(i)}, false, false});
    return db.batch(statements);
  };
  // The prepared statements of the connection that hold `text`, with how often each ran.
  auto runs_of = [&](const std::string& text) {
    std::vector<int> runs;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st))
      if (text == sqlite3_sql(st)) {
        EXPECT_EQ(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
        runs.push_back(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0));
      }
    return runs;
  };
  EXPECT_EQ(batch(0, 1000).size(), 1000u);
  EXPECT_EQ(runs_of(insert), std::vector<int>{1000});
  EXPECT_EQ(batch(1000, 500).size(), 500u);
  EXPECT_EQ(runs_of(insert), std::vector<int>{1500});
  EXPECT_EQ(fw::dump_compact(db.select("SELECT count(*) AS n FROM t", {}, false)), R"([{"n":1500}])");
}

}  // namespace
}  // namespace kelvro::test
