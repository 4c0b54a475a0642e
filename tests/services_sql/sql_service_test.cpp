// Statements through the SQL service: the scope of the database, value kinds both ways,
// column order, errors, and what a page's SQL must not reach.
#include "sql_test_support.hpp"

#include <fstream>

namespace kelvro::test {
namespace {

// Runs single execute and select calls against a database in a temporary folder and compares the
// returned JSON or the exact error text. The fixture loads the database and makes table `kinds`,
// which the tests fill and read back. Tests of refused calls usually end by reading the table or
// looking for a file, to show that the call had no effect. The scope test works without the
// fixture, because it needs to see the state before any load.
class SqlService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = db.load();
    ASSERT_TRUE(a.ok) << a.error;
    // `v` has no declared type, so SQLite keeps each bound value in its own storage class. A TEXT
    // column would turn the integer 42 into the text '42' and spoil the typeof checks.
    db.exec_ok("CREATE TABLE kinds (id INTEGER PRIMARY KEY, v)");
  }
  TempDir tmp;
  SqlApp db{tmp.path()};
};

TEST_F(SqlService, ValuesOfEveryKindRoundTrip) {
  // `in` and `out` differ where a value changes form on the way: true comes back as 1, and the
  // four bytes 0, 0, 128, 63 as the Base64 text "AACAPw==". 9007199254740993 is 2^53 + 1, which a
  // double would round to 9007199254740992, so it shows that integers do not pass through floating
  // point.
  struct Case {
    const char* name;
    ojson in;
    const char* type;  // as SQLite stores it
    ojson out;
  } cases[] = {
      {"integer", 42, "integer", 42},
      {"negative", -7, "integer", -7},
      {"beyond 2^53", 9007199254740993LL, "integer", 9007199254740993LL},
      {"largest 64-bit", 9223372036854775807LL, "integer", 9223372036854775807LL},
      {"real", 1.5, "real", 1.5},
      {"integral number written with a fraction", 3.0, "integer", 3},
      {"text", "云雀阁 ✓ 🐦", "text", "云雀阁 ✓ 🐦"},
      {"empty text", "", "text", ""},
      {"null", nullptr, "null", nullptr},
      {"true", true, "integer", 1},
      {"false", false, "integer", 0},
      // A BLOB comes back as Base64 text.
      {"bytes", ojson::array({0, 0, 128, 63}), "blob", "AACAPw=="},
      {"every byte value", ojson::array({0, 1, 127, 128, 254, 255}), "blob", "AAF/gP7/"},
      {"empty byte list", ojson::array(), "blob", ""},
      {"object as its JSON text", ojson{{"b", 1}, {"a", "x"}}, "text", R"({"b":1,"a":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit array() makes the case's value one element of the list: the bytes [0,0,128,63]
    // travel as [[0,0,128,63]], one value for one placeholder, not four.
    auto ins = db.execute("INSERT INTO kinds (v) VALUES (?)", ojson::array({c.in}));
    ASSERT_TRUE(ins.ok) << ins.error;
    ASSERT_TRUE(ins.value.is_array());
    ASSERT_EQ(ins.value.size(), 2u);
    EXPECT_EQ(ins.value[0], 1);
    // Rows of earlier cases stay in the table, so the returned id is what finds this case's row.
    auto id = ins.value[1];
    auto row = db.rows("SELECT typeof(v) AS t, v FROM kinds WHERE id = ?", ojson::array({id}));
    ASSERT_EQ(row.size(), 1u);
    // The storage class needs its own check, since a JSON comparison treats 3 and 3.0 as equal and
    // would not tell an integer from a real.
    EXPECT_EQ(row[0]["t"], c.type);
    EXPECT_EQ(row[0]["v"], c.out);
  }
}

TEST_F(SqlService, ExecuteCountsRowsAndGivesTheLastId) {
  auto a = db.execute("INSERT INTO kinds (id, v) VALUES (10, 'a'), (11, 'b'), (12, 'c')");
  ASSERT_TRUE(a.ok) << a.error;
  // Three rows were inserted, and the last of them has id 12.
  EXPECT_EQ(fw::dump_compact(a.value), "[3,12]");
  auto u = db.execute("UPDATE kinds SET v = ? WHERE id >= ?", {"z", 11});
  // Ids 11 and 12 match. Only the count is compared, because a statement that inserts nothing does
  // not produce a new last id.
  EXPECT_EQ(u.value[0], 2);
  auto d = db.execute("DELETE FROM kinds WHERE v = 'nothing'");
  EXPECT_EQ(d.value[0], 0);
}

TEST_F(SqlService, RowsKeepTheResultColumnOrder) {
  // The names are out of alphabetical order, so a sorted map would show up as a different text.
  // "10" looks like an array index, a kind of key that JavaScript objects list before the others.
  const char* q = "SELECT 3 AS z, 1 AS a, 'x' AS m, 4 AS \"10\", x'0102' AS b";
  auto objects = db.select(q);
  ASSERT_TRUE(objects.ok) << objects.error;
  EXPECT_EQ(fw::dump_compact(objects.value), R"([{"z":3,"a":1,"m":"x","10":4,"b":"AQI="}])");

  // The arrays format names the columns once and gives the rows by position, so their order does
  // not depend on object keys.
  auto arrays = db.call("select", {{"db", kDb}, {"query", q}, {"values", ojson::array()}, {"format", "arrays"}});
  ASSERT_TRUE(arrays.ok) << arrays.error;
  EXPECT_EQ(fw::dump_compact(arrays.value), R"({"columns":["z","a","m","10","b"],"rows":[[3,1,"x",4,"AQI="]]})");

  // `values` is left out here: a select without placeholders does not need it.
  auto none = db.call("select", {{"db", kDb}, {"query", "SELECT id, v FROM kinds WHERE 0"}, {"format", "arrays"}});
  EXPECT_EQ(fw::dump_compact(none.value), R"({"columns":["id","v"],"rows":[]})") << "columns even without rows";
  // In the default format an empty result is a bare empty list, with no column names.
  EXPECT_EQ(fw::dump_compact(db.select("SELECT id FROM kinds").value), "[]");
}

// Two checks are covered: the form of the values, whose errors start with "invalid args", and
// their number against the query's placeholders. 256 is the first integer that does not fit a
// byte.
TEST_F(SqlService, BadValuesAndPlaceholdersAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* query;
    ojson values;
    const char* error;
  } cases[] = {
      {"byte above 255",
       "INSERT INTO kinds (v) VALUES (?)",
       {ojson::array({1, 256})},
       "invalid args: values[0] is a list, which must hold byte values (integers 0 to 255)"},
      {"list of texts",
       "INSERT INTO kinds (v) VALUES (?)",
       {ojson::array({"a"})},
       "invalid args: values[0] is a list, which must hold byte values (integers 0 to 255)"},
      {"values not a list", "INSERT INTO kinds (v) VALUES (?)", ojson{{"v", 1}},
       "invalid args: `values` must be a list of values"},
      {"too few values", "INSERT INTO kinds (v) VALUES (?)", ojson::array(),
       "the query has 1 placeholder(s) but 0 value(s) were given"},
      {"too many values", "INSERT INTO kinds (v) VALUES (?)", ojson::array({1, 2}),
       "the query has 1 placeholder(s) but 2 value(s) were given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = db.execute(c.query, c.values);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  // Each query was a valid insert apart from its values, so one that ran would have left a row.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM kinds")[0]["n"], 0);
  auto missing = db.call("execute", {{"db", kDb}});
  EXPECT_EQ(missing.error, "invalid args for command execute: `query` must be a string");
}

// The message arrives without a prefix, whereas a batch puts the statement's position in front of
// the same text.
TEST_F(SqlService, SqliteErrorTextsReachTheCallerUnchanged) {
  EXPECT_EQ(db.execute("INSERT INTO nowhere VALUES (1)").error, "no such table: nowhere");
  EXPECT_EQ(db.select("SELEKT 1").error, "near \"SELEKT\": syntax error");
  // Puts id 1 in place for the next insert to collide with.
  db.exec_ok("INSERT INTO kinds (id, v) VALUES (1, 'a')");
  EXPECT_EQ(db.execute("INSERT INTO kinds (id, v) VALUES (1, 'b')").error, "UNIQUE constraint failed: kinds.id");
}

TEST_F(SqlService, StatementsOfOneTextRunInOrderAndShareTheValues) {
  // The second statement names one column but supplies two values, which SQLite rejects whatever
  // is bound.
  auto a = db.execute("INSERT INTO kinds (v) VALUES (?); INSERT INTO kinds (v) VALUES (?, ?);", {"a"});
  EXPECT_FALSE(a.ok) << "the second statement has the wrong shape";
  // The values are handed out across the statements in order: the insert takes 100 and "a", and
  // the update takes "b" for its single placeholder. The fixed id 100 keeps the check independent
  // of what the failed text above left behind.
  auto b =
      db.execute("INSERT INTO kinds (id, v) VALUES (?, ?); UPDATE kinds SET v = ? WHERE id = 100;", {100, "a", "b"});
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(db.rows("SELECT v FROM kinds WHERE id = 100")[0]["v"], "b");
}

TEST_F(SqlService, QueriesCannotReachOtherFiles) {
  auto other = tmp.path() / "elsewhere.db";
  // The path is bound as a value, so the refusal cannot depend on a file name written in the SQL
  // text.
  auto attach = db.execute("ATTACH DATABASE ? AS other", {other.string()});
  ASSERT_FALSE(attach.ok);
  EXPECT_EQ(attach.error, "not authorized");
  // VACUUM INTO writes a copy of the database to the named file, a second way to create one
  // besides ATTACH. Only the failure is checked here, not its wording.
  auto vacuum = db.execute("VACUUM INTO ?", {other.string()});
  EXPECT_FALSE(vacuum.ok);
  EXPECT_FALSE(stdfs::exists(other));
}

// Functions and settings whose effect goes beyond this database: pointers into the program,
// code loaded from files, and settings of the whole process.
TEST_F(SqlService, QueriesCannotReachTheProgramOrTheProcess) {
  struct Case {
    const char* query;
    ojson values;
    const char* error;
  } cases[] = {
      {"SELECT fts3_tokenizer('simple')", ojson::array(), "not authorized to use function: fts3_tokenizer"},
      {"SELECT fts3_tokenizer(?, ?)",
       {"porter", ojson::array({1, 2, 3, 4, 5, 6, 7, 8})},
       "not authorized to use function: fts3_tokenizer"},
      {"SELECT load_extension('/tmp/x.so')", ojson::array(), "not authorized to use function: load_extension"},
      {"PRAGMA temp_store_directory = '/tmp'", ojson::array(), "not authorized"},
      {"PRAGMA hard_heap_limit = 1", ojson::array(), "not authorized"},
      {"PRAGMA soft_heap_limit = 1", ojson::array(), "not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = db.select(c.query, c.values);
    ASSERT_FALSE(a.ok) << fw::dump_compact(a.value);
    EXPECT_EQ(a.error, c.error);
  }
  // A trigger is compiled into the statement that fires it, and checked there.
  db.exec_ok("CREATE TABLE log (v)");
  // Creating the trigger is accepted; the refusal comes with the insert below that fires it.
  db.exec_ok("CREATE TRIGGER t AFTER INSERT ON kinds BEGIN INSERT INTO log SELECT fts3_tokenizer('simple'); END");
  EXPECT_EQ(db.execute("INSERT INTO kinds (v) VALUES (1)").error, "not authorized to use function: fts3_tokenizer");
  // The insert was refused as a whole, so its own row is missing too and not only the trigger's.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM kinds")[0]["n"], 0);
  // The schema cannot be written around the checks.
  auto schema = db.execute("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'x' WHERE name = 'log'");
  EXPECT_FALSE(schema.ok);
  // Reading `log` also shows that its entry in the schema is still intact.
  EXPECT_EQ(db.rows("SELECT count(*) AS n FROM log")[0]["n"], 0);
  // What the page's own queries use keeps working.
  EXPECT_EQ(fw::dump_compact(db.rows("SELECT json_extract('{\"a\":[1,2]}', '$.a[1]') AS v, abs(-2) AS w")),
            R"([{"v":2,"w":2}])");
}

// A file's text bound on the host (the library's import of plain text): read as the file
// service reads text, checked as its read is, and never through the page.
TEST_F(SqlService, AFilesTextIsBoundOnTheHostAsTheFileServiceReadsIt) {
  // This folder lies within the scope the file reads are checked against; the file written further
  // down directly under the temporary folder does not.
  const auto folder = tmp.path() / "home/Documents/kelvro";
  stdfs::create_directories(folder);
  const auto file = (folder / "a.txt").string();
  {
    // Binary mode writes the bytes as given. The enclosing block closes the stream, so the whole
    // text is on disk before the service reads it.
    std::ofstream out(file, std::ios::binary);
    out << "\xEF\xBB\xBF"
        << "第一行 \"引号\"\n第二行\n"
        << "\xff";
  }
  // `at` is a zero-based index into the values: 1 means the second placeholder, which is column
  // `v`. The value there must be null, and the file's text takes its place.
  auto insert = [&](ojson values, ojson files) {
    return db.call("execute", {{"db", kDb},
                               {"query", "INSERT INTO kinds (id, v) VALUES (?, ?)"},
                               {"values", std::move(values)},
                               {"textFiles", std::move(files)}});
  };
  auto ok = insert({1, nullptr}, ojson::array({{{"at", 1}, {"path", file}}}));
  ASSERT_TRUE(ok.ok) << ok.error;
  // The leading byte order mark EF BB BF is gone, and the stray byte FF, which is not valid UTF-8,
  // has become U+FFFD, stored as EF BF BD. Quotes and line breaks are unchanged.
  EXPECT_EQ(db.rows("SELECT v FROM kinds WHERE id = 1")[0]["v"], "第一行 \"引号\"\n第二行\n\xEF\xBF\xBD");

  const auto outside = (tmp.path() / "outside.txt").string();
  // The file really exists, so the refusal is due to its path and not to a missing file. The
  // temporary stream is closed at the end of this statement.
  std::ofstream(outside) << "secret";
  const std::string bad_list = "invalid args for command execute: `textFiles` must be a list of {at, path}";
  // The cases use id 2, which is free, so none of them can fail on the primary key instead. With
  // two values an index of 2 points past the end and gets the same message as a value that is not
  // null.
  struct Case {
    const char* name;
    ojson values;
    ojson files;
    std::string error;
  } cases[] = {
      {"a path outside the scope",
       {2, nullptr},
       ojson::array({{{"at", 1}, {"path", outside}}}),
       "path not allowed by the scope of the main window: " + outside},
      {"a missing file",
       {2, nullptr},
       ojson::array({{{"at", 1}, {"path", (folder / "none.txt").string()}}}),
       "failed to read '" + (folder / "none.txt").string() + "': No such file or directory (os error 2)"},
      {"a value that is not null",
       {2, "given"},
       ojson::array({{{"at", 1}, {"path", file}}}),
       "invalid args for command execute: `textFiles`: values[1] must be a null to take the file's text"},
      {"an index past the values",
       {2, nullptr},
       ojson::array({{{"at", 2}, {"path", file}}}),
       "invalid args for command execute: `textFiles`: values[2] must be a null to take the file's text"},
      {"no list", {2, nullptr}, {{"at", 1}, {"path", file}}, bad_list},
      {"an entry without a path", {2, nullptr}, ojson::array({{{"at", 1}}}), bad_list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = insert(c.values, c.files);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
  EXPECT_EQ(fw::dump_compact(db.rows("SELECT id FROM kinds")), R"([{"id":1}])") << "a refused call stores nothing";
}

// The refused names include another file, a relative and an absolute path ending in the granted
// file name, and that file name without its "sqlite:" prefix. The same refusal is expected from
// each of the three commands.
TEST(SqlScope, OnlyTheGrantedDatabaseIsServed) {
  TempDir tmp;
  SqlApp db(tmp.path());
  for (const char* cmd : {"load", "execute", "select"}) {
    for (const char* name : {"sqlite:other.db", "sqlite:../kelvro.db", "sqlite:/tmp/kelvro.db", "kelvro.db"}) {
      SCOPED_TRACE(std::string(cmd) + " " + name);
      // All three commands get the same arguments, including a query that load has no use for, so
      // the name is the only reason to refuse.
      auto a = db.call(cmd, {{"db", name}, {"query", "SELECT 1"}, {"values", ojson::array()}});
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.error, std::string("database not allowed by the scope of the main window: ") + name);
    }
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "config")) << "a refused load opens nothing";
  // The name is within the scope this time, so the call gets past that check and fails because
  // nothing has been loaded yet.
  auto early = db.select("SELECT 1");
  EXPECT_EQ(early.error, "database sqlite:kelvro.db is not loaded");
  auto bad = db.call("load", {{"db", 5}});
  EXPECT_EQ(bad.error, "invalid args for command load: `db` must be a string");
  // The refused calls above do not stand in the way of a proper load, after which the same
  // database answers.
  ASSERT_TRUE(db.load().ok);
  EXPECT_EQ(fw::dump_compact(db.select("SELECT 1 AS one").value), R"([{"one":1}])");
}

}  // namespace
}  // namespace kelvro::test
