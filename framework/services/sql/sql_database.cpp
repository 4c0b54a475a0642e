#include "sql_database.hpp"

#include "base64.hpp"

#include "kelvro/fw/log.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace kelvro::fw::sql {

namespace {

// Owns one prepared statement.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// True when nothing but blanks and semicolons is left of a query text.
bool only_blanks(const char* p, const char* end) {
  for (; p < end && *p; ++p)
    if (!(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == ';')) return false;
  return true;
}

// Texts and BLOBs are bound where they lie, not copied by SQLite: the values of a call outlive
// its statements' use of them, as every statement is reset with its bindings cleared (the kept
// ones) or finalized before the call returns.
void bind(sqlite3* db, sqlite3_stmt* st, int index, const Value& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(st, index);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(st, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(st, index, *d);
  } else if (auto* t = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(st, index, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    // A null pointer would bind NULL: an empty list is an empty BLOB.
    if (b->bytes.empty())
      rc = sqlite3_bind_zeroblob(st, index, 0);
    else
      rc = sqlite3_bind_blob64(st, index, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
  }
  if (rc != SQLITE_OK) throw SqlError(errmsg(db));
}

// True when `name` is one of `names`, ignoring case as SQL does.
bool named(const char* name, std::initializer_list<const char*> names) {
  if (!name) return false;
  for (const char* n : names)
    if (sqlite3_stricmp(name, n) == 0) return true;
  return false;
}

// Refuses what reaches beyond this database file: ATTACH (VACUUM INTO goes through the same
// check); the full-text tokenizer function, which hands out and takes pointers into the
// program; loading code from a file; and the pragmas that change the whole process (the
// folder of temporary files, the heap limits).
int restrict_to_file(int action, const char* arg1, const char* arg2) {
  switch (action) {
    case SQLITE_ATTACH: return SQLITE_DENY;
    case SQLITE_FUNCTION: return named(arg2, {"fts3_tokenizer", "load_extension"}) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      return named(arg1, {"temp_store_directory", "data_store_directory", "hard_heap_limit", "soft_heap_limit"})
                 ? SQLITE_DENY
                 : SQLITE_OK;
    default: return SQLITE_OK;
  }
}

// ---- Vector functions ----------------------------------------------------------------------

// The bytes of a JSON list of numbers, each taken as a byte the way a Uint8Array takes a
// number (its integer part modulo 256; not a number: 0). Not such a list: nullopt, and
// `is_list` tells whether it was a list at all (of other values).
std::optional<std::vector<std::uint8_t>> bytes_of_json_list(std::string_view text, bool& is_list) {
  is_list = false;
  auto parsed = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  is_list = true;
  std::vector<std::uint8_t> out;
  out.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      out.push_back(0);
      continue;
    }
    double m = std::fmod(std::trunc(d), 256.0);
    if (m < 0) m += 256.0;
    out.push_back(static_cast<std::uint8_t>(m));
  }
  return out;
}

// The stored vector of one value. NULL (and the kinds that are no vector): false with
// `bytes` empty. A text that is neither a list of byte values nor Base64 cannot be scored
// either: false, and the connection counts it (one warning per call names the count).
bool stored_vector(sqlite3_context* ctx, sqlite3_value* v, std::vector<std::uint8_t>& scratch,
                   const std::uint8_t*& data, std::size_t& size) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_BLOB:
      data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      size = static_cast<std::size_t>(sqlite3_value_bytes(v));
      return true;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
      if (!text.empty() && text.front() == '[') {
        bool is_list = false;
        auto bytes = bytes_of_json_list(text, is_list);
        if (is_list) {
          if (!bytes) return false;  // a list of other values holds no vector
          scratch = std::move(*bytes);
          data = scratch.data();
          size = scratch.size();
          return true;
        }
      }
      auto bytes = base64::decode(text, base64::Form::lenient);
      if (!bytes) {
        if (auto* owner = static_cast<Database*>(sqlite3_user_data(ctx))) owner->count_unreadable_vector();
        return false;
      }
      scratch.assign(bytes->begin(), bytes->end());
      data = scratch.data();
      size = scratch.size();
      return true;
    }
    default: return false;
  }
}

bool query_vector(sqlite3_context* ctx, sqlite3_value* v, const std::uint8_t*& data, std::size_t& size) {
  if (sqlite3_value_type(v) != SQLITE_BLOB) {
    sqlite3_result_error(ctx, "the query vector must be a BLOB of 32-bit floats", -1);
    return false;
  }
  data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  size = static_cast<std::size_t>(sqlite3_value_bytes(v));
  return true;
}

// A score that is not a finite number (a component is infinite or not a number) would reach
// the page as null and sort anywhere: the query fails instead.
void result_score(sqlite3_context* ctx, const char* function, double score) {
  if (std::isfinite(score)) {
    sqlite3_result_double(ctx, score);
    return;
  }
  const std::string text =
      std::string(function) + ": the score is not a finite number (a vector holds an infinite or NaN component)";
  sqlite3_result_error(ctx, text.c_str(), -1);
}

// The `dim` of vector_unit_dot: a whole number (an integral REAL such as 256.0 included), or
// nullopt with the error set. NULL: 0, which scores NULL.
std::optional<sqlite3_int64> whole_dim(sqlite3_context* ctx, sqlite3_value* v) {
  switch (sqlite3_value_numeric_type(v)) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER: return sqlite3_value_int64(v);
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15) return static_cast<sqlite3_int64>(d);
      break;
    }
    default: break;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const std::string msg = std::string("vector_unit_dot: `dim` must be a whole number, not ") + (text ? text : "");
  sqlite3_result_error(ctx, msg.c_str(), -1);
  return std::nullopt;
}

float float_at(const std::uint8_t* p, std::size_t i) {
  float f;
  std::memcpy(&f, p + i * 4, 4);
  return f;
}

// The sums below must stay in component order and in double precision, one rounding per
// step, as the page's loops compute them: this file is built without contracting a product
// and a sum into one fused step (CMakeLists.txt).

void vector_dot(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::vector<std::uint8_t> scratch;
  const std::uint8_t *a = nullptr, *q = nullptr;
  std::size_t an = 0, qn = 0;
  if (!stored_vector(ctx, argv[0], scratch, a, an)) return;
  if (!query_vector(ctx, argv[1], q, qn)) return;
  const std::size_t n = an / 4;
  if (n != qn / 4) return;  // NULL
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(float_at(q, i)) * static_cast<double>(float_at(a, i));
  result_score(ctx, "vector_dot", sum);
}

void vector_unit_dot(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::vector<std::uint8_t> scratch;
  const std::uint8_t *a = nullptr, *q = nullptr;
  std::size_t an = 0, qn = 0;
  const auto whole = whole_dim(ctx, argv[2]);
  if (!whole) return;
  const sqlite3_int64 dim = *whole;
  if (!stored_vector(ctx, argv[0], scratch, a, an)) return;
  if (!query_vector(ctx, argv[1], q, qn)) return;
  if (dim <= 0 || static_cast<std::size_t>(dim) != qn / 4 || an < static_cast<std::size_t>(dim) * 4) return;
  const auto n = static_cast<std::size_t>(dim);
  std::vector<float> v(n);
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = float_at(a, i);
    squares += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  }
  if (squares != 0) {
    const double norm = std::sqrt(squares);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
  }
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(float_at(q, i));
  result_score(ctx, "vector_unit_dot", sum);
}

}  // namespace

void register_vector_functions(sqlite3* db, Database* owner) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  if (sqlite3_create_function_v2(db, "vector_dot", 2, flags, owner, vector_dot, nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_create_function_v2(db, "vector_unit_dot", 3, flags, owner, vector_unit_dot, nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    throw SqlError(errmsg(db));
}

int Database::authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* db = static_cast<Database*>(self);
  // A batch is one transaction: its statements may not end it or open another.
  if (db->in_batch_ && (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT)) return SQLITE_DENY;
  return db->restricted_ ? restrict_to_file(action, arg1, arg2) : SQLITE_OK;
}

namespace {

// `J` is `const ojson` (texts are copied) or `ojson` (texts are moved out of `values`).
template <class J>
std::vector<Value> read_values(J& values) {
  std::vector<Value> out;
  if (values.is_null()) return out;
  if (!values.is_array()) throw SqlError("invalid args: `values` must be a list of values");
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto& v = values[i];
    switch (v.type()) {
      case ojson::value_t::null: out.emplace_back(nullptr); break;
      case ojson::value_t::boolean: out.emplace_back(std::int64_t{v.template get<bool>() ? 1 : 0}); break;
      case ojson::value_t::number_integer: out.emplace_back(v.template get<std::int64_t>()); break;
      case ojson::value_t::number_unsigned: {
        auto u = v.template get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out.emplace_back(static_cast<std::int64_t>(u));
        else
          out.emplace_back(static_cast<double>(u));
        break;
      }
      case ojson::value_t::number_float: {
        double d = v.template get<double>();
        // 2^63 is exactly representable; integral values inside the 64-bit range are INTEGER.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          out.emplace_back(static_cast<std::int64_t>(d));
        else
          out.emplace_back(d);
        break;
      }
      case ojson::value_t::string:
        if constexpr (std::is_const_v<J>)
          out.emplace_back(v.template get<std::string>());
        else
          out.emplace_back(std::move(v.template get_ref<std::string&>()));
        break;
      case ojson::value_t::array: {
        Blob b;
        b.bytes.reserve(v.size());
        for (const auto& e : v) {
          bool ok = (e.is_number_unsigned() || e.is_number_integer()) && e.template get<std::int64_t>() >= 0 &&
                    e.template get<std::int64_t>() <= 255;
          if (!ok)
            throw SqlError("invalid args: values[" + std::to_string(i) +
                           "] is a list, which must hold byte values (integers 0 to 255)");
          b.bytes.push_back(static_cast<std::uint8_t>(e.template get<std::int64_t>()));
        }
        out.emplace_back(std::move(b));
        break;
      }
      case ojson::value_t::object: out.emplace_back(dump_compact(v)); break;
      default: throw SqlError("invalid args: values[" + std::to_string(i) + "] cannot be bound");
    }
  }
  return out;
}

}  // namespace

std::vector<Value> values_from_json(const ojson& values) { return read_values(values); }
std::vector<Value> values_from_json(ojson&& values) { return read_values(values); }

std::vector<std::uint8_t> migration_checksum(const std::string& sql) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw SqlError("cannot compute the checksum of a migration");
  out.resize(len);
  return out;
}

Database::Database(const std::filesystem::path& file) {
  int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? errmsg(db_) : std::string(sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqlError(msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  // No tokenizer pointers from SQL, no extensions, and no writing the schema or the pages
  // behind the checks (the defensive mode).
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  try {
    exec_script("PRAGMA foreign_keys = ON;");
    // A journal that survives a crash of the program without an fsync per statement.
    exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    sqlite3_set_authorizer(db_, &Database::authorize, this);
    register_vector_functions(db_, this);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
  watcher_ = std::thread([this] { watch(); });
}

Database::~Database() {
  {
    Lock lk(watch_mu_);
    quit_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  statements_.clear();
  if (db_) sqlite3_close_v2(db_);
}

void Database::set_statement_budget(std::chrono::milliseconds budget) {
  Lock lk(watch_mu_);
  budget_ = budget;
}

void Database::set_call_guard(CallGuard guard) {
  Lock lk(watch_mu_);
  guard_ = std::move(guard);
}

void Database::set_length_limit(std::size_t bytes) {
  length_limit_ = bytes;
  const int limit = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limit);
}

void Database::restrict_to_this_file() {
  restricted_ = true;
  // The checks run when a statement is prepared: none prepared before may be taken again.
  statements_.clear();
}

// ---- Kept statements -----------------------------------------------------------------------

void StatementCache::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

std::optional<StatementCache::Owned> StatementCache::take(const std::string& query, bool in_batch) {
  auto it = index_.find(Key{query, in_batch});
  // Absent, or taken out already (the same text running within itself).
  if (it == index_.end() || !it->second->st) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return std::move(it->second->st);
}

void StatementCache::put(const std::string& query, bool in_batch, Owned st) {
  sqlite3_reset(st.get());
  sqlite3_clear_bindings(st.get());
  if (auto it = index_.find(Key{query, in_batch}); it != index_.end()) {
    // The same text ran twice at once (a statement of a batch within itself): one is kept.
    if (!it->second->st) it->second->st = std::move(st);
    return;
  }
  order_.push_front(Entry{query, in_batch, std::move(st)});
  index_.emplace(Key{order_.front().query, in_batch}, order_.begin());
  while (order_.size() > capacity_) {
    index_.erase(Key{order_.back().query, order_.back().in_batch});
    order_.pop_back();
  }
}

void StatementCache::forget(const std::string& query, bool in_batch) {
  auto it = index_.find(Key{query, in_batch});
  if (it == index_.end() || it->second->st) return;
  auto entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

void StatementCache::clear() {
  index_.clear();
  order_.clear();
}

Statement::~Statement() {
  if (!st_) return;
  if (kept_)
    cache_->put(query_, in_batch_, std::move(st_));
  else
    cache_->forget(query_, in_batch_);
}

namespace {

// One call of the page (nested calls of a batch share the clock of the batch).
class CallClock {
 public:
  CallClock(int& depth, const std::function<void()>& start, std::function<void()> end)
      : depth_(depth), end_(std::move(end)) {
    if (depth_++ == 0) start();
  }
  ~CallClock() {
    if (--depth_ == 0) end_();
  }
  CallClock(const CallClock&) = delete;
  CallClock& operator=(const CallClock&) = delete;

 private:
  int& depth_;
  std::function<void()> end_;
};

// How often the timer asks whether the page of a running call is still there.
constexpr std::chrono::milliseconds kGonePoll{100};

// The bytes of a text as a JSON string: quotes, and six for each control character.
std::size_t json_text_size(const unsigned char* p, std::size_t n) {
  std::size_t size = n + 2;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') size += p[i] < 0x20 ? 5 : 1;
  return size;
}

}  // namespace

void Database::start_call() {
  result_bytes_ = 0;
  unreadable_vectors_ = 0;
  {
    Lock lk(watch_mu_);
    call_running_ = true;
    ++call_number_;
    call_started_ = std::chrono::steady_clock::now();
    stopped_ = Stop::None;
  }
  watch_cv_.notify_all();
}

void Database::end_call() {
  {
    Lock lk(watch_mu_);
    call_running_ = false;
  }
  if (unreadable_vectors_ > 0)
    log_line("[sql] " + std::to_string(unreadable_vectors_) +
             " stored vector(s) are neither a list of byte values nor Base64 text; they scored NULL");
}

// The timer thread: sleeps until the budget of the running call is spent (looking every
// little while whether its page is gone, once the grace has passed), then interrupts the
// statement. The interrupt is sent under the lock, so it never reaches a later call.
void Database::watch() {
  Lock lk(watch_mu_);
  while (!quit_) {
    if (!call_running_ || stopped_ != Stop::None) {
      watch_cv_.wait(lk);
      continue;
    }
    const auto call = call_number_;
    const auto now = std::chrono::steady_clock::now();
    auto wake = std::chrono::steady_clock::time_point::max();
    if (budget_.count() > 0) wake = call_started_ + budget_;
    if (guard_.gone) wake = std::min(wake, std::max(call_started_ + guard_.grace, now + kGonePoll));
    if (wake == std::chrono::steady_clock::time_point::max()) {
      watch_cv_.wait(lk);
      continue;
    }
    watch_cv_.wait_until(lk, wake);
    if (quit_ || !call_running_ || call != call_number_) continue;
    const auto ran = std::chrono::steady_clock::now() - call_started_;
    Stop stop = Stop::None;
    if (budget_.count() > 0 && ran >= budget_)
      stop = Stop::Budget;
    else if (guard_.gone && ran >= guard_.grace && guard_.gone())
      stop = Stop::Gone;
    if (stop == Stop::None) continue;
    stopped_ = stop;
    sqlite3_interrupt(db_);
  }
}

std::string Database::failure_text() {
  if (sqlite3_errcode(db_) == SQLITE_INTERRUPT || stopped_ != Stop::None) {
    if (stopped_ == Stop::Budget) {
      Lock lk(watch_mu_);
      return "the statement ran longer than " + std::to_string(budget_.count()) + " ms and was stopped";
    }
    if (stopped_ == Stop::Gone) return "the statement was stopped: the page that sent it is gone";
  }
  return errmsg(db_);
}

void Database::throw_if_stopped() {
  if (stopped_ != Stop::None) throw SqlError(failure_text());
}

void Database::count_result(std::size_t bytes) {
  result_bytes_ += bytes;
  if (length_limit_ > 0 && result_bytes_ > length_limit_)
    throw SqlError("the result of the query is larger than " + std::to_string(length_limit_) +
                   " bytes; select fewer rows or columns");
}

// One value of a result row. A BLOB goes out as Base64 text (standard alphabet, padded):
// a third larger than the bytes, where a list of byte values is up to four times as large
// and a value object per byte.
ojson Database::column_value(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: count_result(21); return static_cast<std::int64_t>(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT: count_result(24); return sqlite3_column_double(st, col);
    case SQLITE_TEXT: {
      const auto* p = sqlite3_column_text(st, col);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      count_result(json_text_size(p, n));
      return std::string(p ? reinterpret_cast<const char*>(p) : "", n);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      count_result((n + 2) / 3 * 4 + 2);
      return base64::encode(std::string_view(reinterpret_cast<const char*>(p), n));
    }
    default: count_result(4); return nullptr;
  }
}

void Database::exec_script(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : errmsg(db_);
    sqlite3_free(err);
    throw SqlError(msg);
  }
}

template <class RowFn>
void Database::run(const std::string& query, const std::vector<Value>& values, RowFn&& on_statement) {
  const char* p = query.c_str();
  const char* end = p + query.size();
  std::size_t next_value = 0;
  // A query of one statement is kept prepared under its text and taken again from there.
  if (auto cached = statements_.take(query, in_batch_)) {
    Statement st(std::move(*cached), &statements_, query, in_batch_);
    if (values.size() != static_cast<std::size_t>(sqlite3_bind_parameter_count(st.get())))
      throw SqlError("the query has " + std::to_string(sqlite3_bind_parameter_count(st.get())) +
                     " placeholder(s) but " + std::to_string(values.size()) + " value(s) were given");
    for (std::size_t i = 0; i < values.size(); ++i) bind(db_, st.get(), static_cast<int>(i + 1), values[i]);
    on_statement(st.get());
    st.keep();
    return;
  }
  while (p < end) {
    throw_if_stopped();
    Stmt st;
    const char* tail = nullptr;
    const bool first = p == query.c_str();
    int rc = sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &st.s, &tail);
    if (rc != SQLITE_OK) throw SqlError(failure_text());
    p = tail;
    if (!st.s) continue;  // blanks or a comment
    const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(st.s));
    const std::size_t left = values.size() - next_value;
    const bool last = only_blanks(p, end);
    if (wanted > left || (last && wanted != left))
      throw SqlError("the query has " + std::to_string(next_value + wanted) + " placeholder(s) but " +
                     std::to_string(values.size()) + " value(s) were given");
    for (std::size_t i = 0; i < wanted; ++i) bind(db_, st.s, static_cast<int>(i + 1), values[next_value + i]);
    next_value += wanted;
    if (first && last) {
      // The whole query is this one statement: it is kept once it has run well.
      Statement kept(StatementCache::Owned(std::exchange(st.s, nullptr)), &statements_, query, in_batch_);
      on_statement(kept.get());
      kept.keep();
      continue;
    }
    on_statement(st.s);
  }
  if (next_value != values.size())
    throw SqlError("the query has " + std::to_string(next_value) + " placeholder(s) but " +
                   std::to_string(values.size()) + " value(s) were given");
}

ExecResult Database::execute(const std::string& query, const std::vector<Value>& values) {
  CallClock clock(
      call_depth_, [this] { start_call(); }, [this] { end_call(); });
  ExecResult r;
  run(query, values, [&](sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw SqlError(failure_text());
    r.rows_affected = sqlite3_changes64(db_);
    r.last_insert_id = sqlite3_last_insert_rowid(db_);
  });
  return r;
}

ojson Database::select(const std::string& query, const std::vector<Value>& values, bool arrays) {
  CallClock clock(
      call_depth_, [this] { start_call(); }, [this] { end_call(); });
  ojson rows = ojson::array();
  ojson columns = nullptr;
  run(query, values, [&](sqlite3_stmt* st) {
    // The columns are read after the first step: a kept statement whose tables changed since
    // it was prepared is prepared again by that step, with the columns they have now.
    int rc = sqlite3_step(st);
    const int n = sqlite3_column_count(st);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      const char* name = sqlite3_column_name(st, c);
      names.emplace_back(name ? name : "");
    }
    if (n > 0 && columns.is_null()) {
      columns = ojson::array();
      for (const auto& nm : names) columns.push_back(nm);
    }
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
      if (arrays) {
        ojson row = ojson::array();
        for (int c = 0; c < n; ++c) row.push_back(column_value(st, c));
        rows.push_back(std::move(row));
      } else {
        ojson row = ojson::object();
        for (int c = 0; c < n; ++c) {
          count_result(names[static_cast<std::size_t>(c)].size() + 4);
          row[names[static_cast<std::size_t>(c)]] = column_value(st, c);
        }
        rows.push_back(std::move(row));
      }
    }
    if (rc != SQLITE_DONE) throw SqlError(failure_text());
  });
  if (!arrays) return rows;
  ojson out = ojson::object();
  out["columns"] = columns.is_null() ? ojson::array() : std::move(columns);
  out["rows"] = std::move(rows);
  return out;
}

ojson Database::batch(const std::vector<BatchStatement>& statements) {
  CallClock clock(
      call_depth_, [this] { start_call(); }, [this] { end_call(); });
  exec_script("BEGIN IMMEDIATE");
  in_batch_ = true;
  ojson results = ojson::array();
  results.get_ref<ojson::array_t&>().reserve(statements.size());
  try {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto& st = statements[i];
      try {
        if (st.select) {
          results.push_back(select(st.query, st.values, st.arrays));
        } else {
          auto r = execute(st.query, st.values);
          results.push_back(ojson::array({r.rows_affected, r.last_insert_id}));
        }
      } catch (const SqlError& e) {
        throw SqlError("statement " + std::to_string(i + 1) + " of the batch: " + e.what());
      }
    }
    in_batch_ = false;
    exec_script("COMMIT");
  } catch (...) {
    in_batch_ = false;
    // Some failures end the transaction themselves; otherwise nothing of the batch stays.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return results;
}

int Database::migrate(const std::vector<Migration>& migrations) {
  std::map<std::int64_t, const Migration*> by_version;
  for (const auto& m : migrations) {
    if (!by_version.emplace(m.version, &m).second)
      throw SqlError("migration " + std::to_string(m.version) + " is listed twice");
  }

  exec_script(
      "CREATE TABLE IF NOT EXISTS applied_migrations ("
      " version INTEGER PRIMARY KEY,"
      " description TEXT NOT NULL,"
      " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
      " success BOOLEAN NOT NULL,"
      " checksum BLOB NOT NULL,"
      " execution_time INTEGER NOT NULL);");

  // A migration whose run was interrupted: the database needs repair by hand.
  {
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT version FROM applied_migrations WHERE success = 0 ORDER BY version LIMIT 1", -1,
                           &st.s, nullptr) != SQLITE_OK)
      throw SqlError(errmsg(db_));
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW)
      throw SqlError("migration " + std::to_string(sqlite3_column_int64(st.s, 0)) +
                     " is partially applied; repair the database and remove its row from applied_migrations");
    if (rc != SQLITE_DONE) throw SqlError(errmsg(db_));
  }

  // Every recorded migration must still be known, with the same text.
  std::map<std::int64_t, bool> recorded;
  {
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT version, checksum FROM applied_migrations ORDER BY version", -1, &st.s,
                           nullptr) != SQLITE_OK)
      throw SqlError(errmsg(db_));
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      std::int64_t version = sqlite3_column_int64(st.s, 0);
      auto it = by_version.find(version);
      if (it == by_version.end())
        throw SqlError("migration " + std::to_string(version) +
                       " was previously applied but is missing in the resolved migrations");
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.s, 1));
      int n = sqlite3_column_bytes(st.s, 1);
      std::vector<std::uint8_t> stored(p, p + n);
      if (stored != migration_checksum(it->second->sql))
        throw SqlError("migration " + std::to_string(version) + " was previously applied but has been modified");
      recorded[version] = true;
    }
    if (rc != SQLITE_DONE) throw SqlError(errmsg(db_));
  }

  int applied = 0;
  for (const auto& [version, m] : by_version) {
    if (recorded.count(version)) continue;
    const auto checksum = migration_checksum(m->sql);
    const auto started = std::chrono::steady_clock::now();
    exec_script("BEGIN IMMEDIATE;");
    try {
      exec_script(m->sql.c_str());
      Stmt st;
      if (sqlite3_prepare_v2(db_,
                             "INSERT INTO applied_migrations (version, description, success, checksum, execution_time)"
                             " VALUES (?, ?, 1, ?, -1)",
                             -1, &st.s, nullptr) != SQLITE_OK)
        throw SqlError(errmsg(db_));
      sqlite3_bind_int64(st.s, 1, version);
      sqlite3_bind_text(st.s, 2, m->description.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st.s, 3, checksum.data(), static_cast<int>(checksum.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st.s) != SQLITE_DONE) throw SqlError(errmsg(db_));
      exec_script("COMMIT;");
    } catch (const std::exception& e) {
      std::string cause = e.what();
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      throw SqlError("migration " + std::to_string(version) + " (" + m->description + ") failed: " + cause);
    }
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    Stmt st;
    if (sqlite3_prepare_v2(db_, "UPDATE applied_migrations SET execution_time = ? WHERE version = ?", -1, &st.s,
                           nullptr) != SQLITE_OK)
      throw SqlError(errmsg(db_));
    sqlite3_bind_int64(st.s, 1, static_cast<std::int64_t>(nanos));
    sqlite3_bind_int64(st.s, 2, version);
    if (sqlite3_step(st.s) != SQLITE_DONE) throw SqlError(errmsg(db_));
    ++applied;
  }
  return applied;
}

}  // namespace kelvro::fw::sql
