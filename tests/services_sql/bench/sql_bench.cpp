// Insert and select of 10,000 message rows through the SQL service: in-process (the routing
// and JSON of a page call included, the transport excluded), and through the WebSocket IPC of
// a real kelvro-headless (one awaited call at a time, as the page's handle does it).
//   Sequential: every insert awaited before the next, as a caller that awaits each write.
//   Pipelined:  all inserts sent at once, then all answers awaited.
//   Batch:      all inserts as one `batch` call (one transaction), in-process and through
//               the WebSocket of one host started for all batches, against the same inserts
//               with SQLite's C interface in this process (sqlite_batch_reference.c), the
//               three in turn, each batch into an emptied database after one untimed batch;
//               the medians and their ratios are printed.
//   Select:     all rows of the conversation, as objects and as column arrays.
#include "sql_test_support.hpp"
#include "sqlite_batch_reference.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>

namespace kelvro::test {
namespace {

constexpr int kRows = 10000;
const char* kInsert =
    "INSERT INTO messages (id, conversation_id, position, role, content, created_at, content_blocks_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

ojson message_values(int i) {
  return ojson::array(
      {"msg_" + std::to_string(i), "conv_bench", i, i % 2 ? "assistant" : "user",
       "这是第 " + std::to_string(i) + " 条消息。The quick brown fox jumps over the lazy dog; " + std::string(120, 'x'),
       1700000000000LL + i, nullptr});
}

std::unique_ptr<SqlApp> fresh_db(const TempDir& tmp) {
  stdfs::remove_all(tmp.path() / "config");
  auto db = std::make_unique<SqlApp>(tmp.path());
  if (!db->load().ok) throw std::runtime_error("load failed");
  db->exec_ok("INSERT INTO conversations (id, created_at, updated_at) VALUES ('conv_bench', 1, 1)");
  return db;
}

void BM_InsertSequential(benchmark::State& state) {
  TempDir tmp;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_db(tmp);
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i) {
      auto a = db->execute(kInsert, message_values(i));
      if (!a.ok) state.SkipWithError(a.error.c_str());
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertPipelined(benchmark::State& state) {
  TempDir tmp;
  auto page = std::make_shared<RecordingPage>();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_db(tmp);
    state.ResumeTiming();
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::atomic<int> failed{0};
    for (int i = 0; i < kRows; ++i) {
      fw::route_call(db->app(), page, "plugin:sql|execute",
                     {{"db", kDb}, {"query", kInsert}, {"values", message_values(i)}}, [&](fw::Answer a) {
                       if (!a.ok) ++failed;
                       std::lock_guard lk(mu);
                       ++done;
                       cv.notify_one();
                     });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == kRows; });
    if (failed) state.SkipWithError("an insert failed");
    lk.unlock();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The database loaded through the WebSocket, with the conversation the inserted rows belong to.
void prepare_headless(HeadlessProcess& host, benchmark::State& state) {
  if (!host.call("plugin:sql|load", {{"db", kDb}}).ok) state.SkipWithError("load failed");
  host.call("plugin:sql|execute",
            {{"db", kDb},
             {"query", "INSERT INTO conversations (id, created_at, updated_at) VALUES ('conv_bench', 1, 1)"},
             {"values", ojson::array()}});
}

ojson insert_batch() {
  ojson statements = ojson::array();
  for (int i = 0; i < kRows; ++i) statements.push_back({{"query", kInsert}, {"values", message_values(i)}});
  return {{"db", kDb}, {"statements", std::move(statements)}};
}

// Before each batch, both sides empty their one database the same way (outside the timed part):
// no rows, the log written back into the file, then the conversation again. One process (one
// host) serves every batch, and each side runs one batch before the timed ones, so that every
// timed batch runs in a warm heap on either side, into a database emptied alike.
const char* kEmptyDatabase =
    "DELETE FROM messages; DELETE FROM conversations; PRAGMA wal_checkpoint(TRUNCATE); "
    "INSERT INTO conversations (id, created_at, updated_at) VALUES ('conv_bench', 1, 1)";

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The database file a fresh SqlApp made under `root` (the service's schema and settings).
stdfs::path database_file(const stdfs::path& root) {
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.path().filename() == "kelvro.db") return e.path();
  throw std::runtime_error("no database file");
}

template <typename F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Batch(benchmark::State& state) {
  // SQLite in C, on a database file with the service's schema, closed by the service first.
  TempDir c_tmp;
  fresh_db(c_tmp).reset();
  auto* c = sqlite_batch_reference_open(database_file(c_tmp.path()).c_str(), kInsert, kRows);
  if (!c) return state.SkipWithError("SQLite in C: cannot open the database");
  TempDir tmp;
  auto db = fresh_db(tmp);
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  prepare_headless(host, state);
  const ojson empty = {{"db", kDb}, {"query", kEmptyDatabase}, {"values", ojson::array()}};
  if (sqlite_batch_reference_run(c) < 0 || !db->call("batch", insert_batch()).ok ||
      !host.call("plugin:sql|batch", insert_batch(), std::chrono::seconds(120)).ok)
    return state.SkipWithError("the first batch failed");
  std::vector<double> c_ms, in_process_ms, headless_ms;
  for (auto _ : state) {
    if (sqlite_batch_reference_exec(c, kEmptyDatabase) != 0) return state.SkipWithError("SQLite in C: empty failed");
    const double ms = sqlite_batch_reference_run(c);
    if (ms < 0) return state.SkipWithError("SQLite in C: the batch failed");
    c_ms.push_back(ms);

    db->exec_ok(kEmptyDatabase);
    auto args = insert_batch();
    fw::Answer a;
    in_process_ms.push_back(time_ms([&] { a = db->call("batch", std::move(args)); }));
    if (!a.ok || a.value.size() != kRows) return state.SkipWithError(a.error.c_str());

    if (!host.call("plugin:sql|execute", empty).ok) return state.SkipWithError("the headless empty failed");
    args = insert_batch();
    headless_ms.push_back(
        time_ms([&] { a = host.call("plugin:sql|batch", std::move(args), std::chrono::seconds(120)); }));
    if (!a.ok || a.value.size() != kRows) return state.SkipWithError(a.error.c_str());
    state.SetIterationTime(headless_ms.back() / 1000);
  }
  sqlite_batch_reference_close(c);
  const double cm = median_of(c_ms), im = median_of(in_process_ms), hm = median_of(headless_ms);
  state.counters["sqlite_c_ms"] = cm;
  state.counters["in_process_ms"] = im;
  state.counters["headless_ms"] = hm;
  state.counters["headless_to_sqlite_c"] = hm / cm;
  state.counters["in_process_to_sqlite_c"] = im / cm;
  state.counters["headless_to_in_process"] = hm / im;
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Select(benchmark::State& state) {
  TempDir tmp;
  auto db = fresh_db(tmp);
  for (int i = 0; i < kRows; ++i) db->exec_ok(kInsert, message_values(i));
  const bool arrays = state.range(0) == 1;
  for (auto _ : state) {
    ojson args = {{"db", kDb},
                  {"query", "SELECT * FROM messages WHERE conversation_id = ? ORDER BY position"},
                  {"values", ojson::array({"conv_bench"})}};
    if (arrays) args["format"] = "arrays";
    auto a = db->call("select", args);
    if (!a.ok) state.SkipWithError(a.error.c_str());
    // The text that goes to the page.
    auto text = fw::dump_compact(a.value);
    benchmark::DoNotOptimize(text);
    state.counters["bytes"] = static_cast<double>(text.size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetLabel(arrays ? "format arrays" : "format objects");
}

void BM_HeadlessInsertAndSelect(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    HeadlessProcess host(KELVRO_HEADLESS_BIN);
    prepare_headless(host, state);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; ++i) {
      auto a = host.call("plugin:sql|execute", {{"db", kDb}, {"query", kInsert}, {"values", message_values(i)}});
      if (!a.ok) state.SkipWithError(a.error.c_str());
    }
    auto t1 = std::chrono::steady_clock::now();
    auto rows = host.call("plugin:sql|select", {{"db", kDb},
                                                {"query", "SELECT * FROM messages ORDER BY position"},
                                                {"values", ojson::array()},
                                                {"format", "arrays"}});
    auto t2 = std::chrono::steady_clock::now();
    if (!rows.ok || rows.value["rows"].size() != kRows) state.SkipWithError("select failed");
    state.counters["insert_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["select_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
}

BENCHMARK(BM_InsertSequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertPipelined)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The time shown is the headless batch's; the counters give each side's median and the ratios.
BENCHMARK(BM_Batch)->Unit(benchmark::kMillisecond)->Iterations(11)->UseManualTime();
BENCHMARK(BM_Select)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HeadlessInsertAndSelect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace kelvro::test

BENCHMARK_MAIN();
