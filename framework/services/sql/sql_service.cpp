// The SQL service ("sql"): one database, one connection, one worker thread.
//
// Commands (arguments are one JSON object):
//   load    {db}                         -> db (the address later calls use)
//   execute {db, query, values, textFiles?} -> [rowsAffected, lastInsertId]; each entry
//           {at, path} of `textFiles` binds the text of the file `path` (read on the host as
//           fs `read_text_file` reads it, with that command's grant and scope) to `values[at]`,
//           which must be null, so that a file's text is stored without crossing to the page.
//   select  {db, query, values, format?} -> rows: a list of objects, keys in result-column
//           order; with format "arrays": {"columns": [...], "rows": [[...], ...]}
//   batch   {db, statements: [{query, values?, kind?, format?}, ...]} -> one result per
//           statement, in order: kind "execute" (the default) answers as execute, "select"
//           (with its format) as select. One transaction: a failing statement leaves nothing
//           of the batch. Every kind a batch uses must be granted with the database in its
//           scope, as for the single command.
// The database is checked against the command scope of the calling window before anything
// else. Nothing is opened before the first load; the first load of the process opens or
// creates the file in the application configuration folder and applies the pending
// migrations. A failed load keeps nothing: the next load tries again (and fails the same way
// until the cause is gone). Every statement runs on the worker thread, in arrival order.
// A call still running after the statement budget (30 s) is stopped with an error, and so is
// one that has run for a second after the page that sent it went away, so that no statement
// holds the one connection (and every page's SQL behind it) for ever. A text or BLOB a
// statement makes, and the answer of one call, stay within the frame limit of the page's
// connection (64 MiB). The headless options `sql-statement-budget-ms` and `sql-length-limit`
// lower the budget and that limit for tests.
#include "paths/path_arg.hpp"
#include "services.hpp"
#include "sql_database.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/log.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <thread>

namespace kelvro::fw {

namespace {

constexpr std::string_view kScheme = "sqlite:";
constexpr std::chrono::milliseconds kStatementBudget{30'000};
constexpr std::size_t kLengthLimit = 64u << 20;

// A headless option holding a count above 0, or `fallback`.
std::size_t positive_option(const App& app, const char* name, std::size_t fallback) {
  if (app.headless())
    if (auto v = app.option(name)) {
      if (!v->empty() && v->size() < 10 && v->find_first_not_of("0123456789") == std::string::npos && std::stol(*v) > 0)
        return static_cast<std::size_t>(std::stol(*v));
    }
  return fallback;
}

std::chrono::milliseconds statement_budget(const App& app) {
  return std::chrono::milliseconds(
      positive_option(app, "sql-statement-budget-ms", static_cast<std::size_t>(kStatementBudget.count())));
}

class SqlService final : public Service {
 public:
  SqlService(App& app, std::string db, std::vector<Migration> migrations)
      : app_(app),
        db_(std::move(db)),
        migrations_(std::move(migrations)),
        budget_(statement_budget(app)),
        length_limit_(positive_option(app, "sql-length-limit", kLengthLimit)),
        paths_(app) {}

  ~SqlService() override {
    {
      Lock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::string_view key() const override { return "sql"; }

  void call(ServiceCall c) override {
    const std::string& cmd = c.command;
    if (cmd != "load" && cmd != "execute" && cmd != "select" && cmd != "batch") {
      c.reply(Answer::failure("sql." + cmd + " is not available in this build"));
      return;
    }
    try {
      std::string db = str_arg(c, "db");
      check_scope(c, c.command, db);
      if (cmd == "load") {
        post([this, db, reply = c.reply] { reply(do_load(db)); });
        return;
      }
      if (cmd == "batch") {
        auto statements = read_batch(c, db);
        post([this, statements = std::move(statements), reply = c.reply, page = weak(c)] {
          reply(guarded(page, [&] { return conn_->batch(statements); }));
        });
        return;
      }
      std::string query = str_arg(c, "query");
      auto vit = c.args.find("values");
      auto values = vit == c.args.end() ? std::vector<sql::Value>{} : sql::values_from_json(std::move(*vit));
      if (cmd == "execute") {
        auto files = text_files(c, values);
        post([this, query = std::move(query), values = std::move(values), files = std::move(files), reply = c.reply,
              page = weak(c)]() mutable {
          reply(guarded(page, [&] {
            for (auto& f : files) values[f.at] = with_valid_utf8(read_text(paths_.resolver(), f.file, length_limit_));
            auto r = conn_->execute(query, values);
            return ojson::array({r.rows_affected, r.last_insert_id});
          }));
        });
        return;
      }
      bool arrays = rows_as_arrays(c.args, "invalid args for command select");
      post([this, query = std::move(query), values = std::move(values), arrays, reply = c.reply, page = weak(c)] {
        reply(guarded(page, [&] { return conn_->select(query, values, arrays); }));
      });
    } catch (const std::exception& e) {
      c.reply(Answer::failure(e.what()));
    }
  }

 private:
  // The `format` of a select: false for "objects" (the default), true for "arrays".
  // `where` begins the error text.
  static bool rows_as_arrays(const ojson& args, const std::string& where) {
    auto f = args.find("format");
    if (f == args.end() || f->is_null()) return false;
    if (f->is_string() && *f == "arrays") return true;
    if (f->is_string() && *f == "objects") return false;
    throw ServiceError(where + ": `format` must be \"objects\" or \"arrays\"");
  }

  // A value of `execute` bound to a file's text.
  struct TextFile {
    std::size_t at;
    Target file;
  };

  // The `textFiles` of an execute, each path checked as fs `read_text_file` checks its own
  // (the window's grant of that command, the file-system scope) before anything runs.
  std::vector<TextFile> text_files(const ServiceCall& c, const std::vector<sql::Value>& values) const {
    std::vector<TextFile> out;
    auto it = c.args.find("textFiles");
    if (it == c.args.end() || it->is_null()) return out;
    const std::string where = "invalid args for command execute: `textFiles`";
    if (!it->is_array()) throw ServiceError(where + " must be a list of {at, path}");
    const std::string window = c.page ? c.page->window_label() : "main";
    if (!app_.grants().granted(window, "fs", "read_text_file"))
      throw ServiceError(not_granted_refusal("fs", "read_text_file", window));
    for (const auto& f : *it) {
      auto at = f.is_object() ? f.find("at") : f.end();
      auto path = f.is_object() ? f.find("path") : f.end();
      if (!f.is_object() || at == f.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0 ||
          path == f.end() || !path->is_string())
        throw ServiceError(where + " must be a list of {at, path}");
      auto index = at->get<std::size_t>();
      if (index >= values.size() || !std::holds_alternative<std::nullptr_t>(values[index]))
        throw ServiceError(where + ": values[" + std::to_string(index) + "] must be a null to take the file's text");
      out.push_back({index, paths_.path_of(path->get<std::string>(), PathUse::read())});
    }
    return out;
  }

  // The statements of a batch, each checked as its own command would be. Their texts are moved
  // out of the call's arguments, which are not read again.
  std::vector<sql::BatchStatement> read_batch(ServiceCall& c, const std::string& db) const {
    auto it = c.args.find("statements");
    if (it == c.args.end() || !it->is_array())
      throw ServiceError("invalid args for command batch: `statements` must be a list");
    const std::string window = c.page ? c.page->window_label() : "main";
    std::vector<sql::BatchStatement> out;
    out.reserve(it->size());
    bool checked[2] = {false, false};
    for (std::size_t i = 0; i < it->size(); ++i) {
      ojson& st = (*it)[i];
      auto where = [i] { return "invalid args for command batch: statement " + std::to_string(i + 1); };
      if (!st.is_object()) throw ServiceError(where() + " must be an object");
      auto q = st.find("query");
      if (q == st.end() || !q->is_string()) throw ServiceError(where() + ": `query` must be a string");
      std::string kind = "execute";
      if (auto k = st.find("kind"); k != st.end() && !k->is_null()) {
        if (!k->is_string() || (*k != "execute" && *k != "select"))
          throw ServiceError(where() + ": `kind` must be \"execute\" or \"select\"");
        kind = k->get<std::string>();
      }
      const bool select = kind == "select";
      if (!checked[select]) {
        if (!app_.grants().granted(window, "sql", kind)) throw ServiceError(not_granted_refusal("sql", kind, window));
        check_scope(c, kind, db);
        checked[select] = true;
      }
      sql::BatchStatement out_st;
      out_st.query = std::move(q->get_ref<std::string&>());
      if (auto v = st.find("values"); v != st.end()) {
        try {
          out_st.values = sql::values_from_json(std::move(*v));
        } catch (const std::exception& e) {
          throw ServiceError(where() + ": " + e.what());
        }
      }
      out_st.select = select;
      out_st.arrays = select && rows_as_arrays(st, where());
      out.push_back(std::move(out_st));
    }
    return out;
  }

  // The database must be one that the calling window's grant of `command` names, and the one
  // this service serves.
  void check_scope(const ServiceCall& c, const std::string& command, const std::string& db) const {
    std::string window = c.page ? c.page->window_label() : "main";
    auto allow = app_.grants().command_scope(window, "sql", command);
    bool allowed = allow.empty();
    for (const auto& a : allow)
      if (a.is_object() && a.contains("name") && a["name"].is_string() && a["name"].get<std::string>() == db)
        allowed = true;
    if (!allowed) throw ServiceError(scope_refusal("database", db));
    if (db != db_) throw ServiceError("database " + db + " is not served by the SQL service");
  }

  // Runs on the worker thread.
  Answer do_load(const std::string& db) {
    if (loaded_) return Answer::success(db);
    try {
      if (!conn_) conn_ = std::make_unique<sql::Database>(database_file());
      int applied = conn_->migrate(migrations_);
      conn_->restrict_to_this_file();
      conn_->set_statement_budget(budget_);
      conn_->set_length_limit(length_limit_);
      loaded_ = true;
      if (applied > 0) log_line("[sql] applied " + std::to_string(applied) + " migration(s) to " + db);
      return Answer::success(db);
    } catch (const std::exception& e) {
      conn_.reset();
      return Answer::failure(e.what());
    }
  }

  // The page of a call, when it has one.
  static std::optional<std::weak_ptr<PageLink>> weak(const ServiceCall& c) {
    if (!c.page) return std::nullopt;
    return std::weak_ptr<PageLink>(c.page);
  }

  // Runs one call of `page` on the connection, within the statement budget.
  template <class F>
  Answer guarded(const std::optional<std::weak_ptr<PageLink>>& page, F&& f) {
    if (!loaded_) return Answer::failure("database " + db_ + " is not loaded");
    sql::Database::CallGuard guard;
    if (page)
      guard.gone = [p = *page] {
        auto l = p.lock();
        return !l || !l->alive();
      };
    conn_->set_call_guard(std::move(guard));
    try {
      return Answer::success(f());
    } catch (const std::exception& e) {
      return Answer::failure(e.what());
    }
  }

  std::filesystem::path database_file() const {
    auto dir = app_.paths().app_config_dir();
    if (!dir) throw sql::SqlError("cannot determine the application configuration folder");
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) throw sql::SqlError("cannot create the folder " + dir->string() + ": " + ec.message());
    return *dir / db_.substr(db_.rfind(kScheme, 0) == 0 ? kScheme.size() : 0);
  }

  void post(std::function<void()> job) {
    {
      Lock lk(mu_);
      if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // The worker thread: every statement of the database runs here, in arrival order.
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        Lock lk(mu_);
        while (!stopping_ && jobs_.empty()) cv_.wait(lk);
        if (jobs_.empty()) break;  // stopping, and everything asked has been answered
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    conn_.reset();
  }

  App& app_;
  const std::string db_;
  const std::vector<Migration> migrations_;
  const std::chrono::milliseconds budget_;
  const std::size_t length_limit_;
  const PathArgs paths_;

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);

  // Touched on the worker thread only.
  std::unique_ptr<sql::Database> conn_;
  bool loaded_ = false;
};

}  // namespace

std::unique_ptr<Service> make_sql_service(App& app, std::string db, std::vector<Migration> migrations) {
  return std::make_unique<SqlService>(app, std::move(db), std::move(migrations));
}

}  // namespace kelvro::fw
