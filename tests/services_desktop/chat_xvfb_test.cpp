// Chat turns in the real application window under Xvfb, typed with real keyboard input
// against the stand-in backend, the web engine's collector under stress: answers sent back
// to back all arrive and are stored whole.
// Screenshots go to tests/artifacts.
#include "window_app.hpp"

#include <sqlite3.h>

#include <csignal>

using kelvro::test::eventually;
using kelvro::test::WindowManager;
using kelvro::test::XWindowId;
using namespace kelvro::test::window_app;

namespace {

constexpr int kTurns = 20;
constexpr int kAllocsBetweenCollections = 100;

// Collections the web process logged (JSC_logGC): each one writes a line beginning "[GC<".
std::size_t collections(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("[GC<"); at != std::string::npos; at = log.find("[GC<", at + 1)) ++n;
  return n;
}

std::string question(int n) { return "question " + std::to_string(n) + "."; }

// The scripted answer of turn `n`: pieces with short gaps, as a model streams them.
std::vector<std::string> answer_pieces(int n) {
  std::vector<std::string> pieces{"第 " + std::to_string(n) + " 条回答："};
  for (int k = 1; k <= 12; ++k) pieces.push_back("第 " + std::to_string(k) + " 段，");
  pieces.push_back("完（" + std::to_string(n) + "）。");
  return pieces;
}

std::string answer(int n) {
  std::string text;
  for (auto& p : answer_pieces(n)) text += p;
  return text;
}

// The finished answers stored in the application's database, in order (read-only, while
// the application runs).
std::vector<std::string> stored_answers(const stdfs::path& db_path) {
  std::vector<std::string> out;
  if (!stdfs::exists(db_path)) return out;
  sqlite3* db = nullptr;
  std::string uri = "file:" + db_path.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  // An answer still streaming is kept in a row of its own marked interrupted, which the
  // finished answer takes over: only finished answers count.
  if (sqlite3_prepare_v2(db,
                         "SELECT coalesce(content, '') FROM messages WHERE role = 'assistant' AND "
                         "coalesce(tool_calls_json, '') NOT LIKE '%\"interrupted\":true%' ORDER BY position",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// How many main model requests the backend has seen for this phone.
std::size_t main_requests(Backend& backend, const std::string& phone) {
  auto data = backend.control("/__control/requests?path=/api/aiproxy/stream&kind=main&phone=" + phone);
  return data.is_object() && data["requests"].is_array() ? data["requests"].size() : 0;
}

}  // namespace

TEST(ChatWindow, TwentyAnswersSentBackToBackAreAllStoredWhole) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  BackendDesktop env;
  ASSERT_EQ(env.trouble(), "");
  auto& d = env.desktop();
  auto& backend = env.backend();

  const std::string phone = "13800138001";
  ojson scripts = ojson::array();
  for (int n = 1; n <= kTurns; ++n) {
    ojson steps = ojson::array();
    for (auto& piece : answer_pieces(n)) {
      steps.push_back({{"text", piece}});
      steps.push_back({{"sleep", 20}});
    }
    steps.push_back({{"stop", "stop"}});
    steps.push_back({{"end", true}});
    scripts.push_back({{"path", "/api/aiproxy/stream"},
                       {"kind", "main"},
                       {"phone", phone},
                       {"match", {{"lastUserContains", question(n)}}},
                       {"steps", steps}});
  }
  ASSERT_FALSE(backend.control("/__control/scripts", &scripts).is_null()) << "the scripts were refused";

  // The web process's collector under stress, as the window's own engine takes its options
  // from the environment: a collection every few allocations, each one logged, so that a
  // body stream the collector could take from a reader would be taken here.
  Application app(d, {"JSC_slowPathAllocsBetweenGCs=" + std::to_string(kAllocsBetweenCollections), "JSC_logGC=1"});
  auto w = app.wait_ready();
  ASSERT_NE(w, 0u);
  auto& x = d.x;
  auto edge = sign_in_past_welcome(app, x, w, phone);
  ASSERT_TRUE(edge.has_value());
  auto g = x.geometry(w);
  EXPECT_TRUE(x.screenshot(artifact("chat_window_before_first_turn.png"), g));

  auto db_path = d.root / "config/com.kelvro.app/kelvro.db";
  for (int n = 1; n <= kTurns; ++n) {
    // Each message goes as soon as the previous answer is stored; while that turn still ends
    // the composer keeps the text, and Enter is pressed again until the message has gone.
    // Into the composer: the new conversation's page shows it in the middle of the main
    // area, the conversation at its foot.
    g = x.geometry(w);
    x.click(g.x + (*edge + g.width) / 2, g.y + (n == 1 ? g.height * 42 / 100 : g.height - 115));
    // Keys can overtake the click on its way to the page.
    ASSERT_TRUE(app.pointer_handled(w)) << "the page never followed the pointer";
    x.type(question(n));
    bool sent = eventually(
        [&] {
          x.key("Return");
          return eventually([&] { return main_requests(backend, phone) >= static_cast<std::size_t>(n); }, 2s);
        },
        60s);
    if (!sent) x.screenshot(artifact("chat_window_message_not_sent.png"), x.geometry(w));
    ASSERT_TRUE(sent) << "message " << n << " never reached the backend\n" << app.process().log();
    ASSERT_TRUE(eventually([&] { return stored_answers(db_path).size() >= static_cast<std::size_t>(n); }, 60s))
        << "answer " << n << " was never stored\n"
        << app.process().log();
  }

  // The stress was on: without it the web process collects a few times at most.
  EXPECT_GT(collections(app.process().log()), static_cast<std::size_t>(10 * kTurns))
      << "the collector was not under stress";
  auto stored = stored_answers(db_path);
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kTurns));
  for (int n = 1; n <= kTurns; ++n) EXPECT_EQ(stored[n - 1], answer(n)) << "answer " << n;
  wait_settled(x, w);
  EXPECT_TRUE(x.screenshot(artifact("chat_window_after_twenty_turns.png"), x.geometry(w)));

  app.process().signal(SIGTERM);
  auto rc = app.process().wait_exit(30s);
  ASSERT_TRUE(rc.has_value()) << app.process().log();
}
