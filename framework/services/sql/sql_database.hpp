#pragma once
// One SQLite connection of the SQL service: opening with foreign keys on, the migration runner
// with its bookkeeping table, and statements with bound values. Not thread-safe: the service
// uses each connection from its own worker thread only.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/json.hpp"
#include "services.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvro::fw::sql {

// A failure of the database; what() is SQLite's own text or the runner's.
struct SqlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One bound value: NULL, INTEGER, REAL, TEXT or BLOB.
struct Blob {
  std::vector<std::uint8_t> bytes;
};
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// Reads the JSON list of values of one call: numbers (integral ones as INTEGER, others as
// REAL), texts, null, booleans (1/0), a list of integers 0..255 (a BLOB) and objects (their
// JSON text). Throws SqlError naming the first value that is none of these.
std::vector<Value> values_from_json(const ojson& values);
// The same, moving the texts out of `values` instead of copying them.
std::vector<Value> values_from_json(ojson&& values);

// SHA-256 of a migration's SQL text, as recorded in the bookkeeping table.
std::vector<std::uint8_t> migration_checksum(const std::string& sql);

// Name of the bookkeeping table.
inline constexpr const char* kBookkeepingTable = "applied_migrations";

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One statement of a batch: `select` false runs it as `execute` does, true as `select` does
// (`arrays` picks the form of its rows).
struct BatchStatement {
  std::string query;
  std::vector<Value> values;
  bool select = false;
  bool arrays = false;
};

// Prepared statements kept under their query text (and whether they were prepared inside a
// batch, as the checks of a batch differ), the most recently used first, at most `capacity`.
// A statement is taken out while it runs and put back reset, its values cleared; its place
// stays meanwhile, so that running a kept text again takes no memory. SQLite prepares a kept
// statement again by itself when the schema has changed since.
class StatementCache {
 public:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  using Owned = std::unique_ptr<sqlite3_stmt, Finalize>;

  explicit StatementCache(std::size_t capacity = 64) : capacity_(capacity) {}
  std::optional<Owned> take(const std::string& query, bool in_batch);
  void put(const std::string& query, bool in_batch, Owned st);
  // A statement taken out that is not coming back (it failed): its place goes.
  void forget(const std::string& query, bool in_batch);
  void clear();
  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string query;
    bool in_batch;
    Owned st;  // empty while the statement is taken out
  };
  // Views into the entries' own texts.
  using Key = std::pair<std::string_view, bool>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::map<Key, std::list<Entry>::iterator> index_;
};

// One statement of a call that goes back into the cache when it ran well (`keep`), else is
// finalized.
class Statement {
 public:
  Statement(StatementCache::Owned st, StatementCache* cache, const std::string& query, bool in_batch)
      : st_(std::move(st)), cache_(cache), query_(query), in_batch_(in_batch) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_.get(); }
  void keep() { kept_ = true; }

 private:
  StatementCache::Owned st_;
  StatementCache* cache_;
  const std::string& query_;
  bool in_batch_;
  bool kept_ = false;
};

class Database {
 public:
  // Opens (creating when missing) the database file with foreign keys enforced.
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Applies the pending migrations in version order. Each migration runs in a transaction of
  // its own together with its bookkeeping row; a failing one is rolled back alone and stops
  // the run. Refuses a database whose bookkeeping records a partly applied migration, a
  // version missing from `migrations`, or a checksum that differs from the current text.
  // Returns the number of migrations applied.
  int migrate(const std::vector<Migration>& migrations);

  // Statements without result rows (every statement of `query` runs, in order; the values are
  // consumed by the placeholders of the statements in order).
  ExecResult execute(const std::string& query, const std::vector<Value>& values);

  // Statements with result rows. `arrays` false: a list of objects whose keys are the result
  // columns in result order. `arrays` true: {"columns": [...], "rows": [[...], ...]}.
  ojson select(const std::string& query, const std::vector<Value>& values, bool arrays);

  // Runs the statements in order in one transaction: all of them take effect or, when one
  // fails, none. Answers one result per statement, as execute or select answers it. A
  // failure names the statement ("statement 3 of the batch: ..."); statements that would end
  // the transaction or open another are refused.
  ojson batch(const std::vector<BatchStatement>& statements);

  // Refuses ATTACH (and VACUUM INTO) in the statements that follow, so that queries cannot
  // reach files other than this database, and the functions and pragmas that reach the
  // program or the whole process.
  void restrict_to_this_file();

  // Bounds the statements of the calls that follow: a call (one execute, select or batch)
  // still running after `budget` is stopped with "the statement ran longer than <n> ms and
  // was stopped", and one for which `gone` answers true after it has run for `grace` is
  // stopped with "the statement was stopped: the page that sent it is gone". A zero budget
  // leaves the calls unbounded. A timer thread watches the clock and interrupts the running
  // statement, so a single step that takes long (one huge value) is stopped as well.
  void set_statement_budget(std::chrono::milliseconds budget);
  struct CallGuard {
    std::function<bool()> gone;
    std::chrono::milliseconds grace{1000};
  };
  // The guard of the next calls (until it is set again); an empty `gone` checks nothing.
  void set_call_guard(CallGuard guard);

  // The largest text or BLOB a statement may make, and the largest answer of one call (its
  // values as they go out, roughly the bytes of the answer frame). A value beyond it fails
  // with SQLite's "string or blob too big", an answer beyond it with
  // "the result of the query is larger than <n> bytes; select fewer rows or columns".
  void set_length_limit(std::size_t bytes);

  sqlite3* handle() { return db_; }

  // How many prepared statements the connection keeps now.
  std::size_t kept_statements() const { return statements_.size(); }
  // Counts the stored vectors of the running call that could not be read (they score NULL).
  void count_unreadable_vector() { ++unreadable_vectors_; }

 private:
  // Starts and ends the clock of one call; the timer thread compares against it.
  void start_call();
  void end_call();
  void watch();
  // The error of a statement: SQLite's text, or why the timer stopped it.
  std::string failure_text();
  // Throws when the timer has stopped the running call (between the statements of one).
  void throw_if_stopped();
  // Adds the size of one answered value; throws once the answer passes the length limit.
  void count_result(std::size_t bytes);
  ojson column_value(sqlite3_stmt* st, int col);

  template <class RowFn>
  void run(const std::string& query, const std::vector<Value>& values, RowFn&& on_statement);
  void exec_script(const char* sql);
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);

  sqlite3* db_ = nullptr;
  bool restricted_ = false;
  bool in_batch_ = false;
  int call_depth_ = 0;
  std::size_t length_limit_ = 0;  // 0: SQLite's own limit, no bound on an answer
  std::size_t result_bytes_ = 0;
  std::size_t unreadable_vectors_ = 0;

  // Shared with the timer thread.
  enum class Stop { None, Budget, Gone };
  Mutex watch_mu_;
  CondVar watch_cv_;
  std::chrono::milliseconds budget_ GUARDED_BY(watch_mu_) = std::chrono::milliseconds(0);
  CallGuard guard_ GUARDED_BY(watch_mu_);
  bool call_running_ GUARDED_BY(watch_mu_) = false;
  std::uint64_t call_number_ GUARDED_BY(watch_mu_) = 0;
  std::chrono::steady_clock::time_point call_started_ GUARDED_BY(watch_mu_);
  std::atomic<Stop> stopped_{Stop::None};
  bool quit_ GUARDED_BY(watch_mu_) = false;
  std::thread watcher_;
  StatementCache statements_;
};

// The SQL functions every connection has, on the stored embedding vectors (the 32-bit floats
// of a vector as little-endian bytes, as a BLOB; older rows may hold the JSON text of the list
// of byte values, or Base64 text):
//   vector_dot(vector, query)            the dot product of the two vectors; NULL when the
//                                        vector is NULL, cannot be read or the lengths differ
//   vector_unit_dot(vector, query, dim)  the dot product of the query and the first `dim`
//                                        components of the vector scaled to unit length (each
//                                        component rounded to a 32-bit float); NULL when `dim`
//                                        is not the query's length or the vector is shorter;
//                                        an error when `dim` is no whole number
// `query` is a BLOB of 32-bit floats. A score that is not a finite number is an error. The sums run in double precision
// in component order, so the scores are exactly those of the same loop over Float32Array values in the page. `owner`,
// when given, counts the stored vectors that cannot be read.
void register_vector_functions(sqlite3* db, Database* owner = nullptr);

}  // namespace kelvro::fw::sql
