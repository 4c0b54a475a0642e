// A long stored conversation in the real application window under Xvfb at 960×600, where the
// window's engine draws classic scroll bars of its own: one scroll bar at the list's right
// edge, whole, with the jump strip beside it and not over it; and, for the screenshot, a
// failed call's one-line output of thousands of characters opened in the list.
// Screenshots go to tests/artifacts.
#include "window_app.hpp"

#include <sqlite3.h>

#include <csignal>

using kelvro::test::eventually;
using kelvro::test::XWindowId;
using namespace kelvro::test::window_app;

namespace {

constexpr int kPairs = 40;

// One line of 3000 characters without a blank.
std::string long_line() {
  std::string line;
  for (int i = 0; i < 300; ++i) {
    char piece[16];
    std::snprintf(piece, sizeof piece, "chunk%05d", i);
    line += piece;
  }
  return line;
}

// Writes a conversation of many questions and answers into the application's database, then
// a successful bash call and a failed call whose outputs are one long line.
bool seed_long_conversation(const stdfs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 5000);
  bool ok = sqlite3_exec(db,
                         "INSERT INTO conversations (id, title, created_at, updated_at) VALUES "
                         "('conv_long', '长对话', 1, 9999999999999)",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO messages (id, conversation_id, position, role, content, tool_calls_json, "
                                "tool_call_id, created_at) VALUES (?, 'conv_long', ?, ?, ?, ?, ?, 1)",
                                -1, &st, nullptr) == SQLITE_OK;
  int position = 0;
  auto row = [&](const std::string& id, const char* role, const std::string& content, const char* calls,
                 const char* call_id) {
    if (!ok) return;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, position++);
    sqlite3_bind_text(st, 3, role, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    calls ? sqlite3_bind_text(st, 5, calls, -1, SQLITE_STATIC) : sqlite3_bind_null(st, 5);
    call_id ? sqlite3_bind_text(st, 6, call_id, -1, SQLITE_STATIC) : sqlite3_bind_null(st, 6);
    ok = sqlite3_step(st) == SQLITE_DONE;
  };
  for (int i = 1; i <= kPairs; ++i) {
    row("u" + std::to_string(i), "user", "第 " + std::to_string(i) + " 个问题", nullptr, nullptr);
    std::string answer;
    for (int k = 0; k < 6; ++k) answer += "第 " + std::to_string(i) + " 个回答。";
    row("a" + std::to_string(i), "assistant", answer, nullptr, nullptr);
  }
  row("u_bash", "user", "打印一行", nullptr, nullptr);
  row("a_bash", "assistant", "我来打印。",
      R"([{"id":"call_bash","name":"bash","argumentsJson":"{\"command\":\"printf 'chunk%05d' $(seq 0 299)\"}"}])",
      nullptr);
  row("t_bash", "tool", long_line(), nullptr, "call_bash");
  row("u_fail", "user", "看一下日志", nullptr, nullptr);
  row("a_fail", "assistant", "我来看。",
      R"([{"id":"call_fail","name":"bash","argumentsJson":"{\"command\":\"cat one-line.log; exit 3\"}"}])", nullptr);
  row("t_fail", "tool", long_line() + "\nexit code 3", R"({"isError":true})", "call_fail");
  row("a_end", "assistant", "日志只有一行。", nullptr, nullptr);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

}  // namespace

TEST(ChatLayoutWindow, ALongConversationShowsTheListsScrollBarWholeBesideTheJumpStrip) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  BackendDesktop env;
  ASSERT_EQ(env.trouble(), "");
  auto& d = env.desktop();
  auto& x = d.x;
  auto db_path = d.root / "config/com.kelvro.app/kelvro.db";

  // Signed in once, past the welcome, so that the database is laid out; then the conversation
  // is stored while the application is closed, and it starts again signed in.
  {
    Application app(d);
    auto w = app.wait_ready();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(sign_in_past_welcome(app, x, w, "13800138082").has_value());
    app.process().signal(SIGTERM);
    ASSERT_TRUE(app.process().wait_exit(30s).has_value()) << app.process().log();
  }
  ASSERT_TRUE(seed_long_conversation(db_path));

  // The window's engine draws classic scroll bars beside the content, as on a desktop whose
  // settings turn overlay scrolling off.
  Application app(d, {"GTK_OVERLAY_SCROLLING=0"});
  auto w = app.wait_ready();
  ASSERT_NE(w, 0u);
  auto g = x.geometry(w);
  x.move_resize(w, g.x, g.y, 960, 600);
  ASSERT_TRUE(eventually([&] {
    auto now = x.geometry(w);
    return now.width == 960 && now.height == 600;
  })) << "the window never took the size 960×600";
  // The application opens the conversation at its end.
  ASSERT_TRUE(eventually([&] { return sidebar_edge(x.capture(w)).has_value(); }, 60s))
      << "the main layout never appeared\n"
      << app.process().log();
  wait_settled(x, w);
  g = x.geometry(w);
  EXPECT_TRUE(x.screenshot(artifact("chat_layout_long_conversation.png"), g));

  // The list's scroll bar at the right edge is one bar: above its thumb (at the foot, the list
  // being at its end) each of its columns is one colour down the upper half of the list, with
  // no marker of the jump strip drawn over it.
  auto im = x.capture(w);
  ASSERT_EQ(im.width, 960);
  for (int col = im.width - 11; col < im.width - 1; ++col) {
    int marks = 0;
    for (int y = 100; y < im.height / 2; ++y) marks += im.at(col, y) != im.at(col, 100);
    EXPECT_EQ(marks, 0) << "column " << col << " of the list's scroll bar has something drawn over it";
  }

  // The failed call's one-line output, opened for the screenshot: its group and then the call (each marked by a
  // red cross in the list's left part).
  auto red_crosses = [&] {
    std::vector<int> rows;
    auto shot = x.capture(w);
    auto left = sidebar_edge(shot);
    if (!left) return rows;
    for (int y = kBarHeight + 50; y < shot.height - 150; ++y)
      for (int col = *left + 20; col < *left + 60; ++col) {
        auto p = shot.at(col, y);
        if ((p >> 16) > 180 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90) {
          if (rows.empty() || y > rows.back() + 12) rows.push_back(y);
          break;
        }
      }
    return rows;
  };
  auto edge = sidebar_edge(im);
  ASSERT_TRUE(edge.has_value());
  auto crosses = red_crosses();
  ASSERT_EQ(crosses.size(), 1u) << "the failed call's group is not in view";
  x.click(g.x + *edge + 100, g.y + crosses[0] + 4);
  ASSERT_TRUE(eventually([&] { return (crosses = red_crosses()).size() == 2; }))
      << "the failed call's group never opened";
  x.click(g.x + *edge + 100, g.y + crosses[1] + 4);
  ASSERT_TRUE(app.pointer_handled(w)) << "the page never followed the pointer";
  wait_settled(x, w);
  EXPECT_TRUE(x.screenshot(artifact("chat_layout_long_output.png"), g));

  app.process().signal(SIGTERM);
  ASSERT_TRUE(app.process().wait_exit(30s).has_value()) << app.process().log();
}
