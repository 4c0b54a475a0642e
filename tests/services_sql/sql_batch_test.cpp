// Batches of statements through the SQL service: one call, one transaction, results in the
// order of the statements, and every check of the single commands for each statement.
#include "sql_test_support.hpp"

namespace kelvro::test {
namespace {

// Sends lists of JSON statements to the service's batch command and compares either the compact
// JSON of the results or the exact error text. Row counts taken afterwards show what was stored.
// The fixture loads a database and makes table `t` before each of its tests, and `stmt` builds the
// entries of a batch. The grants test stands apart from the fixture: it creates one application
// per case, because the grants are handed over when the application is constructed.
ojson stmt(const std::string& query, ojson values = ojson::array(), const char* kind = nullptr,
           const char* format = nullptr) {
  // A call that passes {} for the values sends JSON null here, while leaving the argument out
  // sends an empty list.
  ojson s{{"query", query}, {"values", std::move(values)}};
  // An absent kind or format leaves its key out instead of sending null, so those statements run
  // with the service's defaults.
  if (kind) s["kind"] = kind;
  if (format) s["format"] = format;
  return s;
}

class SqlBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = db.load();
    ASSERT_TRUE(a.ok) << a.error;
    // UNIQUE on `v` gives the tests a constraint that a valid insert can break at run time.
    db.exec_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)");
  }
  // Counts through the service's own select, so after a failed batch it also shows that the
  // connection still answers.
  std::int64_t count() { return db.rows("SELECT count(*) AS n FROM t")[0]["n"].get<std::int64_t>(); }
  // Declared before `db`, which is built from its path; members are destroyed in reverse order, so
  // the application is gone before the folder.
  TempDir tmp;
  SqlApp db{tmp.path()};
};

// Mixes the result shapes: an execute gives [rows changed, last insert id], a select gives a list
// of objects, and a select in the arrays format gives its columns and rows.
TEST_F(SqlBatch, ResultsLineUpWithTheStatements) {
  auto a = db.batch(ojson::array({
      stmt("INSERT INTO t (v) VALUES (?)", {"a"}),
      stmt("INSERT INTO t (v) VALUES (?), (?)", {"b", "c"}),
      stmt("SELECT id, v FROM t ORDER BY id", ojson::array(), "select", "arrays"),
      stmt("UPDATE t SET v = v || '!' WHERE id > ?", {1}),
      stmt("SELECT v FROM t WHERE id = ?", {3}, "select"),
      stmt("SELECT v FROM t WHERE id = 99", ojson::array(), "select", "arrays"),
  }));
  ASSERT_TRUE(a.ok) << a.error;
  // The second insert adds ids 2 and 3, hence [2,3]. The update of ids above 1 also changes two
  // rows and inserts none, so it repeats the last id 3. The select after it already reads "c!", so
  // each statement sees the work of those before it.
  EXPECT_EQ(fw::dump_compact(a.value), R"([[1,1],[2,3],{"columns":["id","v"],"rows":[[1,"a"],[2,"b"],[3,"c"]]},)"
                                       R"([2,3],[{"v":"c!"}],{"columns":["v"],"rows":[]}])");
  EXPECT_EQ(fw::dump_compact(db.batch(ojson::array()).value), "[]");
}

TEST_F(SqlBatch, AFailingStatementLeavesNothingOfTheBatch) {
  // Stored before any batch, so the expected count is 1 and not 0: a rollback must remove the
  // batch's rows and keep this one. It is also the value the constraint case collides with.
  db.exec_ok("INSERT INTO t (v) VALUES ('taken')");
  struct Case {
    const char* name;
    ojson failing;
    std::string error;
  } cases[] = {
      {"constraint", stmt("INSERT INTO t (v) VALUES (?)", {"taken"}),
       "statement 2 of the batch: UNIQUE constraint failed: t.v"},
      {"syntax", stmt("INSERT INTO nowhere VALUES (1)"), "statement 2 of the batch: no such table: nowhere"},
      {"placeholders", stmt("INSERT INTO t (v) VALUES (?)", ojson::array()),
       "statement 2 of the batch: the query has 1 placeholder(s) but 0 value(s) were given"},
      {"attach", stmt("ATTACH DATABASE ? AS other", {(tmp.path() / "other.db").string()}),
       "statement 2 of the batch: not authorized"},
      {"function", stmt("SELECT fts3_tokenizer('simple')", ojson::array(), "select"),
       "statement 2 of the batch: not authorized to use function: fts3_tokenizer"},
      // Ending the transaction early would keep the statements before it.
      {"commit", stmt("COMMIT"), "statement 2 of the batch: not authorized"},
      {"rollback", stmt("ROLLBACK"), "statement 2 of the batch: not authorized"},
      {"begin", stmt("BEGIN"), "statement 2 of the batch: not authorized"},
      {"savepoint", stmt("SAVEPOINT s"), "statement 2 of the batch: not authorized"},
      {"release", stmt("RELEASE s"), "statement 2 of the batch: not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing statement sits between two good inserts: "first" has to be undone and "third"
    // must not run. Positions in the messages count from 1, so the middle one is statement 2.
    auto a = db.batch(ojson::array(
        {stmt("INSERT INTO t (v) VALUES (?)", {"first"}), c.failing, stmt("INSERT INTO t (v) VALUES (?)", {"third"})}));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(stdfs::exists(tmp.path() / "other.db"));
  }
  // The connection is out of the failed transaction: single statements and batches go on.
  db.exec_ok("INSERT INTO t (v) VALUES ('after')");
  auto ok = db.batch(ojson::array({stmt("INSERT INTO t (v) VALUES (?)", {"batched"})}));
  ASSERT_TRUE(ok.ok) << ok.error;
  // The three rows are "taken", "after" and "batched".
  EXPECT_EQ(count(), 3);
}

// These errors begin with "invalid args for command batch", unlike the run-time ones, which begin
// with the statement's position. Where the case is a list, a valid insert comes first, so an empty
// table shows that the later entry was checked before the first one ran.
TEST_F(SqlBatch, AMalformedStatementRefusesTheBatchBeforeAnythingRuns) {
  struct Case {
    const char* name;
    ojson statements;
    std::string error;
  } cases[] = {
      {"not a list", ojson{{"query", "x"}}, "invalid args for command batch: `statements` must be a list"},
      {"not an object", ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), "SELECT 1"}),
       "invalid args for command batch: statement 2 must be an object"},
      {"no query", ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), ojson{{"values", ojson::array()}}}),
       "invalid args for command batch: statement 2: `query` must be a string"},
      {"unknown kind", ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), stmt("SELECT 1", {}, "read")}),
       "invalid args for command batch: statement 2: `kind` must be \"execute\" or \"select\""},
      {"unknown format", ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), stmt("SELECT 1", {}, "select", "csv")}),
       "invalid args for command batch: statement 2: `format` must be \"objects\" or \"arrays\""},
      {"bad value", ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), stmt("SELECT ?", {ojson::array({"x"})})}),
       "invalid args for command batch: statement 2: invalid args: values[0] is a list, which must hold byte values "
       "(integers 0 to 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = db.batch(c.statements);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_EQ(count(), 0);
}

// The grants of the main window with `sql` entries of the test's choosing.
ojson grants_with_sql(ojson sql_entries, ojson scopes) {
  // An entry names its scope by number, and `scopes` holds the lists under that number as text: an
  // entry with scope 2 takes its databases from key "2".
  ojson doc = ojson::object();
  doc["windows"] = ojson::array({"main"});
  doc["permissions"] = std::move(sql_entries);
  doc["scopes"] = std::move(scopes);
  doc["global"] = ojson::object();
  return doc;
}

// Granting batch does not stand in for execute or select: a statement is checked against the
// command of its kind, and batch against its own scope. The last case has no execute grant and is
// still served, since it holds only a select.
TEST(SqlBatchScope, EveryStatementNeedsTheGrantAndScopeOfItsOwnCommand) {
  const ojson ours = {{"name", kDb}};
  const ojson other = {{"name", "sqlite:other.db"}};
  auto entry = [](const char* cmd, int scope) {
    return ojson{{"service", "sql"},
                 {"permission", std::string("sql:allow-") + cmd},
                 {"commands", ojson::array({cmd})},
                 {"scope", scope}};
  };
  struct Case {
    const char* name;
    ojson entries;
    ojson scopes;
    ojson statements;
    std::string error;  // empty: served
  } cases[] = {
      {"select not granted",
       ojson::array({entry("load", 1), entry("execute", 1), entry("batch", 1)}),
       {{"1", ojson::array({ours})}},
       ojson::array({stmt("INSERT INTO t (v) VALUES ('a')"), stmt("SELECT 1", {}, "select")}),
       "sql.select not allowed: the command is not granted to window \"main\""},
      {"execute scoped to another database",
       ojson::array({entry("load", 1), entry("select", 1), entry("execute", 2), entry("batch", 1)}),
       {{"1", ojson::array({ours})}, {"2", ojson::array({other})}},
       ojson::array({stmt("SELECT 1", {}, "select"), stmt("INSERT INTO t (v) VALUES ('a')")}),
       "database not allowed by the scope of the main window: " + kDb},
      {"batch scoped to another database",
       ojson::array({entry("load", 1), entry("select", 1), entry("execute", 1), entry("batch", 2)}),
       {{"1", ojson::array({ours})}, {"2", ojson::array({other})}},
       ojson::array({stmt("SELECT 1", {}, "select")}),
       "database not allowed by the scope of the main window: " + kDb},
      {"only reads, and only select granted",
       ojson::array({entry("load", 1), entry("select", 1), entry("batch", 1)}),
       {{"1", ojson::array({ours})}},
       ojson::array({stmt("SELECT 1 AS one", {}, "select")}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A new folder and application for each case keep one case's grants and tables out of the
    // next.
    SqlApp db(tmp.path(), build_migrations(), grants_with_sql(c.entries, c.scopes));
    // Every case grants load with scope 1, so a refusal further down comes from the batch and not
    // from loading.
    ASSERT_TRUE(db.load().ok);
    // The table is made outside the page's grants.
    raw_exec(tmp.path() / "config/com.kelvro.app/kelvro.db", "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    auto a = db.batch(c.statements);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.error;
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.error);
    }
    // A second application on the same folder does the counting under the default grants, because
    // a case's own grants may lack select.
    SqlApp reader(tmp.path());
    ASSERT_TRUE(reader.load().ok);
    // In the first case the insert precedes the select that is not granted, so zero rows means the
    // grants were checked before anything ran.
    EXPECT_EQ(reader.rows("SELECT count(*) AS n FROM t")[0]["n"], 0);
  }
  // And under the application's own grants a batch for another database is refused.
  TempDir tmp;
  SqlApp db(tmp.path());
  // The list of statements is empty, so the refusal can only come from the database name.
  auto a = db.call("batch", {{"db", "sqlite:other.db"}, {"statements", ojson::array()}});
  EXPECT_EQ(a.error, "database not allowed by the scope of the main window: sqlite:other.db");
}

}  // namespace
}  // namespace kelvro::test
