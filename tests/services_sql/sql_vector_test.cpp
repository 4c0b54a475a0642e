// The vector functions of the SQL connection, and the bounds on a call that does not end.
#include "kelvro/fw/log.hpp"
#include "sql_test_support.hpp"

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace kelvro::test {
namespace {

ojson bytes_of(const std::vector<float>& v) {
  ojson out = ojson::array();
  for (float f : v) {
    unsigned char b[4];
    std::memcpy(b, &f, 4);
    for (unsigned char x : b) out.push_back(static_cast<unsigned>(x));
  }
  return out;
}

std::string json_text(const ojson& bytes) { return fw::dump_compact(bytes); }

std::string base64_url(const ojson& bytes, bool pad) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto& b : bytes) {
    acc = (acc << 8) | b.get<unsigned>();
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  while (pad && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Scaled to unit length as the page does it, for the query of vector_unit_dot.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * static_cast<double>(f);
  if (s == 0) return v;
  double n = std::sqrt(s);
  for (auto& f : v) f = static_cast<float>(static_cast<double>(f) / n);
  return v;
}

class SqlVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = db.load();
    ASSERT_TRUE(a.ok) << a.error;
    db.exec_ok("CREATE TABLE vecs (id INTEGER PRIMARY KEY, v, dim INTEGER)");
  }
  TempDir tmp;
  SqlApp db{tmp.path()};
};

TEST_F(SqlVectors, ScoresEveryStoredFormExactlyAsThePageDoes) {
  const std::vector<float> stored = {0.1f, -2.5f, 3.25f, 1e-3f, 7.0f};
  const std::vector<float> query = {0.3f, 0.7f, -0.2f, 0.9f, 0.05f};
  // The scores of the page's loops over these Float32Array values (double sums in component
  // order), worked out once outside this program; exact, so written as hexadecimal doubles.
  const double expected_dot = -0x1.0271de2fb758ep+1;       // -2.0190999730099923
  const double expected_unit_dot = -0x1.a9d8c29530f80p-3;  // -0.20793296830936114
  const auto bytes = bytes_of(stored);
  struct Case {
    const char* form;
    ojson value;
  };
  const Case cases[] = {
      {"blob", bytes},
      {"JSON text of the byte list", json_text(bytes)},
      {"Base64", base64_url(bytes, true)},
      {"URL-safe Base64 without padding", base64_url(bytes, false)},
  };
  for (const auto& c : cases) {
    db.exec_ok("DELETE FROM vecs");
    db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (1, ?, 5)", ojson::array({c.value}));
    auto rows = db.rows("SELECT vector_dot(v, ?) AS d, vector_unit_dot(v, ?, dim) AS u FROM vecs",
                        ojson::array({bytes_of(query), bytes_of(unit(query))}));
    ASSERT_EQ(rows.size(), 1u) << c.form;
    EXPECT_EQ(rows[0]["d"].get<double>(), expected_dot) << c.form;
    EXPECT_EQ(rows[0]["u"].get<double>(), expected_unit_dot) << c.form;
  }
}

TEST_F(SqlVectors, OtherLengthsAndEmptyRowsScoreNull) {
  db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (1, ?, 2), (2, NULL, 2), (3, ?, 3), (4, 42, 2), (5, '[\"a\"]', 2)",
             ojson::array({bytes_of({1, 2}), bytes_of({1, 2, 3})}));
  auto rows = db.rows(
      "SELECT id, vector_dot(v, ?) AS d, vector_unit_dot(v, ?, dim) AS u, vector_unit_dot(v, ?, 1) AS one "
      "FROM vecs ORDER BY id",
      ojson::array({bytes_of({1, 1}), bytes_of({1, 1}), bytes_of({1, 1})}));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["d"].get<double>(), 3.0);
  EXPECT_TRUE(rows[0]["one"].is_null());  // `dim` is not the query's length
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i]["d"].is_null()) << i;
    EXPECT_TRUE(rows[i]["u"].is_null()) << i;
  }
  // A stored vector shorter than its `dim` holds no vector of that length.
  db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (6, ?, 3)", ojson::array({bytes_of({1, 2})}));
  auto short_row =
      db.rows("SELECT vector_unit_dot(v, ?, dim) AS u FROM vecs WHERE id = 6", ojson::array({bytes_of({1, 1, 1})}));
  EXPECT_TRUE(short_row[0]["u"].is_null());
}

// A stored text that holds no vector cannot be scored: it scores NULL, the other rows are
// ranked, and one warning per call names how many there were.
TEST_F(SqlVectors, AnUnreadableStoredVectorScoresNullWithOneWarning) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = fw::set_log_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (1, ?, 1), (2, 'not base64!', 1), (3, ?, 1), (4, '%%%', 1)",
             ojson::array({bytes_of({2}), bytes_of({5})}));
  auto rows = db.rows("SELECT id, vector_dot(v, ?) AS s, vector_unit_dot(v, ?, dim) AS u FROM vecs ORDER BY s DESC, id",
                      ojson::array({bytes_of({1}), bytes_of({1})}));
  fw::set_log_sink(previous);
  EXPECT_EQ(fw::dump_compact(rows), R"([{"id":3,"s":5.0,"u":1.0},{"id":1,"s":2.0,"u":1.0},)"
                                    R"({"id":2,"s":null,"u":null},{"id":4,"s":null,"u":null}])");
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.find("stored vector") != std::string::npos) warnings.push_back(l);
  EXPECT_THAT(warnings, ::testing::ElementsAre("[sql] 4 stored vector(s) are neither a list of byte values nor "
                                               "Base64 text; they scored NULL"));
}

TEST_F(SqlVectors, AQueryThatIsNoBlobANonFiniteScoreAndAFractionalDimFailTheQuery) {
  const float inf = std::numeric_limits<float>::infinity();
  db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (1, ?, 2)", ojson::array({bytes_of({1, 2})}));
  struct Case {
    const char* query;
    ojson values;
    const char* error;
  } cases[] = {
      {"SELECT vector_dot(?, 'AACAPw==')", ojson::array({bytes_of({1})}),
       "the query vector must be a BLOB of 32-bit floats"},
      {"SELECT vector_dot(v, ?) FROM vecs", ojson::array({bytes_of({inf, 1})}),
       "vector_dot: the score is not a finite number (a vector holds an infinite or NaN component)"},
      {"SELECT vector_dot(v, ?) FROM vecs", ojson::array({bytes_of({std::nanf(""), 1})}),
       "vector_dot: the score is not a finite number (a vector holds an infinite or NaN component)"},
      {"SELECT vector_unit_dot(v, ?, 2) FROM vecs", ojson::array({bytes_of({-inf, 1})}),
       "vector_unit_dot: the score is not a finite number (a vector holds an infinite or NaN component)"},
      {"SELECT vector_unit_dot(v, ?, 2.5) FROM vecs", ojson::array({bytes_of({1, 1})}),
       "vector_unit_dot: `dim` must be a whole number, not 2.5"},
      {"SELECT vector_unit_dot(v, ?, 'two') FROM vecs", ojson::array({bytes_of({1, 1})}),
       "vector_unit_dot: `dim` must be a whole number, not two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = db.select(c.query, c.values);
    ASSERT_FALSE(a.ok) << fw::dump_compact(a.value);
    EXPECT_EQ(a.error, c.error);
  }
  // An integral REAL is a whole number.
  auto whole = db.rows("SELECT vector_unit_dot(v, ?, 2.0) AS u FROM vecs", ojson::array({bytes_of({1, 0})}));
  EXPECT_EQ(whole[0]["u"].get<double>(), static_cast<double>(static_cast<float>(1 / std::sqrt(5.0))));
}

TEST_F(SqlVectors, TopRowsComeOrderedByScore) {
  for (int i = 0; i < 50; ++i)
    db.exec_ok("INSERT INTO vecs (id, v, dim) VALUES (?, ?, 2)",
               ojson::array({i, bytes_of({static_cast<float>(i % 7), 1.0f})}));
  auto rows = db.rows("SELECT id, vector_dot(v, ?) AS s FROM vecs WHERE s IS NOT NULL ORDER BY s DESC, id LIMIT 3",
                      ojson::array({bytes_of({1, 0})}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(fw::dump_compact(rows), R"([{"id":6,"s":6.0},{"id":13,"s":6.0},{"id":20,"s":6.0}])");
}

constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A page that tells when the host first asks whether it is still there: the service asks only
// of a statement of the page that has run for its grace.
class AskedPage : public RecordingPage {
 public:
  bool alive() const override {
    std::call_once(asked_once_, [this] { asked_.set_value(); });
    return RecordingPage::alive();
  }
  // Waits (30 s at most) until the host has asked; answers whether it has.
  bool wait_asked() { return asked_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  mutable std::once_flag asked_once_;
  mutable std::promise<void> asked_;
  std::future<void> asked_future_ = asked_.get_future();
};

// A page that sent a statement that never ends and then went away: the statement is stopped,
// and the next page's statements are served.
TEST(SqlBounds, AStatementOfAPageThatIsGoneIsStopped) {
  TempDir tmp;
  SqlApp db{tmp.path()};
  ASSERT_TRUE(db.load().ok);
  auto page = std::make_shared<AskedPage>();
  auto endless = std::async(std::launch::async, [&] {
    return route_and_wait(db.app(), page, "plugin:sql|select",
                          {{"db", kDb}, {"query", kEndless}, {"values", ojson::array()}});
  });
  // The statement runs: the host asks after the page while it does.
  ASSERT_TRUE(page->wait_asked());
  page->close();
  page->set_alive(false);
  auto stopped = endless.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, "the statement was stopped: the page that sent it is gone");
  auto next = db.select("SELECT 1 AS one");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(fw::dump_compact(next.value), R"([{"one":1}])");
}

}  // namespace
}  // namespace kelvro::test
