#pragma once
// An application with only the SQL service, built over temporary folders with a migration
// list of the test's choosing, and a direct reader of the database file for checks that must
// not go through the service.
#include "host_harness.hpp"
#include "kelvro/fw/app_builder.hpp"
#include "migrations.hpp"
#include "services.hpp"
#include "startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace kelvro::test {

inline const std::string kDb = "sqlite:kelvro.db";

inline fw::Paths temp_paths(const stdfs::path& root) {
  fw::PathSet ps;
  ps.home = root / "home";
  ps.documents = root / "home/Documents";
  ps.app_local_data = root / "data/com.kelvro.app";
  ps.app_config = root / "config/com.kelvro.app";
  ps.temp = root / "tmp";
  ps.resources = root / "resources";
  return fw::Paths(ps);
}

// Waits for the answer of one call routed as the page's.
inline fw::Answer route_and_wait(fw::App& app, const fw::PagePtr& page, const std::string& cmd, ojson args) {
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  fw::route_call(app, page, cmd, std::move(args),
                 [promise, once](fw::Answer a) { std::call_once(*once, [&] { promise->set_value(std::move(a)); }); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("no answer from " + cmd);
  return future.get();
}

class SqlApp {
 public:
  // `grants`: a grant document in place of the application's own.
  SqlApp(const stdfs::path& root, std::vector<fw::Migration> migrations = build_migrations(),
         std::optional<ojson> grants = std::nullopt) {
    fw::AppBuilder b;
    b.service([m = std::move(migrations)](fw::App& app) { return fw::make_sql_service(app, kDb, m); });
    auto ctx = generate_context(fw::embedded_assets());
    if (grants) ctx.grants = fw::Grants::parse(*grants);
    app_ = b.build(std::move(ctx), temp_paths(root));
    page_ = std::make_shared<RecordingPage>();
  }

  fw::App& app() { return *app_; }

  fw::Answer call(const std::string& cmd, ojson args) {
    return route_and_wait(*app_, page_, "plugin:sql|" + cmd, std::move(args));
  }
  fw::Answer load(const std::string& db = kDb) { return call("load", {{"db", db}}); }
  fw::Answer execute(const std::string& query, ojson values = ojson::array()) {
    return call("execute", {{"db", kDb}, {"query", query}, {"values", std::move(values)}});
  }
  fw::Answer select(const std::string& query, ojson values = ojson::array()) {
    return call("select", {{"db", kDb}, {"query", query}, {"values", std::move(values)}});
  }
  // Rows of a query that must succeed.
  ojson rows(const std::string& query, ojson values = ojson::array()) {
    auto a = select(query, std::move(values));
    if (!a.ok) throw std::runtime_error(query + ": " + a.error);
    return a.value;
  }
  fw::Answer batch(ojson statements) { return call("batch", {{"db", kDb}, {"statements", std::move(statements)}}); }
  void exec_ok(const std::string& query, ojson values = ojson::array()) {
    auto a = execute(query, std::move(values));
    if (!a.ok) throw std::runtime_error(query + ": " + a.error);
  }

 private:
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<RecordingPage> page_;
};

// Runs SQL on the database file directly (outside the service), for preparing broken states.
inline void raw_exec(const stdfs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(msg);
}

}  // namespace kelvro::test
