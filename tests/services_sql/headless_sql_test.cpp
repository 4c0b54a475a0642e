// The SQL service through the real IPC of kelvro-headless (WebSocket frames).
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvro::test {
namespace {

TEST(HeadlessSql, LoadInsertAndSelectThroughTheWebSocket) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const ojson db = "sqlite:kelvro.db";
  auto load = host.call("plugin:sql|load", {{"db", db}});
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_EQ(load.value, db);
  EXPECT_TRUE(stdfs::exists(host.root() / "config/com.kelvro.app/kelvro.db"));

  auto conv = host.call("plugin:sql|execute",
                        {{"db", db},
                         {"query", "INSERT INTO conversations (id, created_at, updated_at) VALUES (?, ?, ?)"},
                         {"values", {"conv_1", 1, 2}}});
  ASSERT_TRUE(conv.ok) << conv.error;
  const char* insert =
      "INSERT INTO memories (id, name, description, type, content, created_at, updated_at, pinned, embedding) "
      "VALUES (?, 'n', 'd', 'user', 'c', 1, 1, ?, ?)";
  auto mem = host.call("plugin:sql|execute",
                       {{"db", db}, {"query", insert}, {"values", {"mem_1", true, ojson::array({0, 0, 128, 63})}}});
  ASSERT_TRUE(mem.ok) << mem.error;
  EXPECT_EQ(fw::dump_compact(mem.value), "[1,1]");

  auto rows =
      host.call("plugin:sql|select",
                {{"db", db}, {"query", "SELECT embedding, pinned, id FROM memories"}, {"values", ojson::array()}});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(fw::dump_compact(rows.value), R"([{"embedding":"AACAPw==","pinned":1,"id":"mem_1"}])");

  auto dup = host.call(
      "plugin:sql|execute",
      {{"db", db},
       {"query",
        "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?, 'conv_1', 0, 'user', 1)"},
       {"values", {"m1"}}});
  ASSERT_TRUE(dup.ok) << dup.error;
  dup = host.call(
      "plugin:sql|execute",
      {{"db", db},
       {"query",
        "INSERT INTO messages (id, conversation_id, position, role, created_at) VALUES (?, 'conv_1', 0, 'user', 1)"},
       {"values", {"m2"}}});
  EXPECT_EQ(dup.error, "UNIQUE constraint failed: messages.conversation_id, messages.position");

  auto other = host.call("plugin:sql|load", {{"db", "sqlite:other.db"}});
  EXPECT_EQ(other.error, "database not allowed by the scope of the main window: sqlite:other.db");
}

// The tokenizer function of the full-text module hands out a pointer into the program and,
// given one back, makes the next full-text table call through it.
TEST(HeadlessSql, FullTextTokenizerPointersNeverReachThePage) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  auto select = [&](const std::string& q, ojson values = ojson::array()) {
    return host.call("plugin:sql|select", {{"db", db}, {"query", q}, {"values", std::move(values)}});
  };
  auto leak = select("SELECT fts3_tokenizer('simple') AS p");
  EXPECT_FALSE(leak.ok) << fw::dump_compact(leak.value);
  EXPECT_EQ(leak.error, "not authorized to use function: fts3_tokenizer");
  auto bound =
      select("SELECT fts3_tokenizer(?, ?)", {"simple", ojson::array({0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41})});
  EXPECT_EQ(bound.error, "not authorized to use function: fts3_tokenizer");
  auto literal = select("select FTS3_TOKENIZER('simple', x'4141414141414141')");
  EXPECT_EQ(literal.error, "not authorized to use function: FTS3_TOKENIZER");
  auto table = host.call("plugin:sql|execute", {{"db", db},
                                                {"query",
                                                 "CREATE VIRTUAL TABLE boom USING fts3(x, tokenize=simple); "
                                                 "INSERT INTO boom VALUES ('云雀 阁');"},
                                                {"values", ojson::array()}});
  ASSERT_TRUE(table.ok) << table.error;
  auto found = select("SELECT x FROM boom WHERE x MATCH '阁'");
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(fw::dump_compact(found.value), R"([{"x":"云雀 阁"}])");
}

// A query that never ends is stopped at the statement budget with a clear error, and the
// connection serves the next statements of every page at once.
TEST(HeadlessSql, AnEndlessQueryFailsAtTheBudgetAndTheNextQueriesAnswer) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--sql-statement-budget-ms", "300"});
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  const char* endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  auto stopped = host.call("plugin:sql|select", {{"db", db}, {"query", endless}, {"values", ojson::array()}});
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, "the statement ran longer than 300 ms and was stopped");
  auto in_batch = host.call(
      "plugin:sql|batch",
      {{"db", db},
       {"statements",
        ojson::array({ojson{{"query", "INSERT INTO conversations (id, created_at, updated_at) VALUES ('c1', 1, 1)"}},
                      ojson{{"query", endless}, {"kind", "select"}}})}});
  EXPECT_EQ(in_batch.error, "statement 2 of the batch: the statement ran longer than 300 ms and was stopped");
  auto next = host.call("plugin:sql|select",
                        {{"db", db}, {"query", "SELECT count(*) AS n FROM conversations"}, {"values", ojson::array()}});
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(fw::dump_compact(next.value), R"([{"n":0}])");  // nothing of the stopped batch stays
}

// One step of a statement can take long (a large value made per row): the timer stops the
// statement at the budget all the same, however few steps it has run.
TEST(HeadlessSql, AQueryOfFewLongStepsFailsAtTheBudget) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--sql-statement-budget-ms", "300"});
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  // About a thousand steps, each making 20 MB of random bytes.
  const char* slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150) "
      "SELECT count(length(randomblob(20000000))) AS n FROM c";
  auto stopped = host.call("plugin:sql|select", {{"db", db}, {"query", slow}, {"values", ojson::array()}});
  EXPECT_FALSE(stopped.ok) << fw::dump_compact(stopped.value);
  EXPECT_EQ(stopped.error, "the statement ran longer than 300 ms and was stopped");
  auto next = host.call("plugin:sql|select", {{"db", db}, {"query", "SELECT 1 AS one"}, {"values", ojson::array()}});
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(fw::dump_compact(next.value), R"([{"one":1}])");
}

// A value a statement makes, and the answer of one call, stay within the frame limit; a BLOB
// is answered as Base64 text.
TEST(HeadlessSql, ValuesAndAnswersStayWithinTheLengthLimit) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  auto select = [&](const std::string& q) {
    return host.call("plugin:sql|select", {{"db", db}, {"query", q}, {"values", ojson::array()}});
  };
  // Beyond the 64 MiB of the frame limit: printf gives NULL, zeroblob fails.
  auto big = select("SELECT length(printf('%.*c', 70000000, 'x')) AS n");
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_TRUE(big.value[0]["n"].is_null()) << fw::dump_compact(big.value);
  EXPECT_EQ(select("SELECT length(zeroblob(70000000)) AS n").error, "string or blob too big");
  // 9 MB of bytes: 12 MB of Base64 (as a list of byte values it would pass the 16 MB this
  // test's connection reads).
  auto blob = select("SELECT zeroblob(9000000) AS b");
  ASSERT_TRUE(blob.ok) << blob.error;
  ASSERT_TRUE(blob.value[0]["b"].is_string());
  EXPECT_EQ(blob.value[0]["b"].get_ref<const std::string&>(), std::string(12000000, 'A'));
  auto rows = select(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) "
      "SELECT zeroblob(30000000) AS b FROM c");
  EXPECT_FALSE(rows.ok);
  EXPECT_EQ(rows.error, "the result of the query is larger than 67108864 bytes; select fewer rows or columns");
}

// A batch through the WebSocket (a frame large enough for the host's fast parser): every kind
// of value comes back as it went in, a failing statement leaves nothing of its batch, and the
// same texts run again afterwards.
TEST(HeadlessSql, ABatchKeepsEveryValueAndFailsAsAWhole) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  auto batch = [&](ojson statements) {
    return host.call("plugin:sql|batch", {{"db", db}, {"statements", std::move(statements)}});
  };
  std::string long_text;
  for (int i = 0; i < 6000; ++i) long_text += "长";
  const std::string escaped = "引号\" 反斜杠\\ 换行\n 控制\x01 表情😀 删除\x7f";
  struct Kind {
    ojson in;
    ojson out;
    const char* type;
  } kinds[] = {
      {nullptr, nullptr, "null"},
      {true, 1, "integer"},
      {false, 0, "integer"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), "integer"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), "integer"},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709551615.0, "real"},
      {2.0, 2, "integer"},
      {-0.25, -0.25, "real"},
      {1e300, 1e300, "real"},
      {"", "", "text"},
      {escaped, escaped, "text"},
      {long_text, long_text, "text"},
      {ojson::array({0, 255, 16}), "AP8Q", "blob"},
      {ojson{{"b", ojson::array({1, "x"})}, {"a", nullptr}}, R"({"b":[1,"x"],"a":null})", "text"},
  };
  const char* insert = "INSERT INTO kinds (id, v) VALUES (?, ?)";
  ojson statements = ojson::array({ojson{{"query", "CREATE TABLE kinds (id INTEGER PRIMARY KEY, v)"}}});
  ojson expected_rows = ojson::array();
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    statements.push_back({{"query", insert}, {"values", ojson::array({i + 1, kinds[i].in})}});
    expected_rows.push_back(ojson::array({i + 1, kinds[i].out, kinds[i].type}));
  }
  statements.push_back(
      {{"query", "SELECT id, v, typeof(v) AS t FROM kinds ORDER BY id"}, {"kind", "select"}, {"format", "arrays"}});
  auto a = batch(statements);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), std::size(kinds) + 2);
  EXPECT_EQ(a.value[3], ojson::array({1, 3}));
  EXPECT_EQ(a.value.back()["columns"], ojson::array({"id", "v", "t"}));
  const auto& rows = a.value.back()["rows"];
  ASSERT_EQ(rows.size(), std::size(kinds));
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(rows[i], expected_rows[i]) << "row " << i + 1;

  // The second statement fails: the first does not stay either, and the texts that ran in the
  // failed batch run again.
  auto count = [&] {
    return host.call("plugin:sql|select", {{"db", db}, {"query", "SELECT count(*) AS n FROM kinds"}}).value[0]["n"];
  };
  ojson failing = ojson::array({ojson{{"query", insert}, {"values", ojson::array({100, long_text})}},
                                ojson{{"query", insert}, {"values", ojson::array({1, "taken"})}},
                                ojson{{"query", insert}, {"values", ojson::array({101, "third"})}}});
  auto failed = batch(failing);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "statement 2 of the batch: UNIQUE constraint failed: kinds.id");
  EXPECT_EQ(count(), std::size(kinds));
  failing[1]["values"][0] = 102;
  auto again = batch(failing);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, ojson::array({ojson::array({1, 100}), ojson::array({1, 102}), ojson::array({1, 101})}));
  EXPECT_EQ(count(), std::size(kinds) + 3);
}

// The test seam lowers the limit.
TEST(HeadlessSql, TheLengthLimitCanBeLoweredForTests) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN, {"--sql-length-limit", "1000"});
  const ojson db = "sqlite:kelvro.db";
  ASSERT_TRUE(host.call("plugin:sql|load", {{"db", db}}).ok);
  auto select = [&](const std::string& q) {
    return host.call("plugin:sql|select", {{"db", db}, {"query", q}, {"values", ojson::array()}});
  };
  EXPECT_EQ(select("SELECT length(zeroblob(1001)) AS n").error, "string or blob too big");
  EXPECT_EQ(select("SELECT zeroblob(600) AS b").value[0]["b"], std::string(800, 'A'));
  auto rows = select("SELECT zeroblob(600) AS a, zeroblob(600) AS b");
  EXPECT_EQ(rows.error, "the result of the query is larger than 1000 bytes; select fewer rows or columns");
}

}  // namespace
}  // namespace kelvro::test
