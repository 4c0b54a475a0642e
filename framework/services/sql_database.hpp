#pragma once
// One SQLite connection of the SQL service: opening with foreign keys on, the migration runner
// with its bookkeeping table, and statements with bound values. Not thread-safe: the service
// uses each connection from its own worker thread only.
#include "kelvro/fw/json.hpp"
#include "services.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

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

  sqlite3* handle() { return db_; }

 private:
  template <class RowFn>
  void run(const std::string& query, const std::vector<Value>& values, RowFn&& on_statement);
  void exec_script(const char* sql);
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);

  sqlite3* db_ = nullptr;
  bool restricted_ = false;
  bool in_batch_ = false;
};

}  // namespace kelvro::fw::sql
