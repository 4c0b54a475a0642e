// Typing into the composer of the real application window under Xvfb while a long answer
// streams in, against typing into the same page idle: how long each keystroke takes to show
// in the composer (from the key sent through XTest until the composer's pixels change).
// The conversation holds 70 messages first; the answer is about 30,000 characters of prose,
// tables, code blocks and 12 diagrams in 255 events 60 ms apart. Rounds alternate idle and
// streaming in the same window; after each answer is stored, the reader scrolls up through it
// with the wheel while typing on in bursts, so its diagrams are drawn (they are drawn only near
// the view) among the measured keys. Prints the figures; asserts nothing about them.
//
//   xvfb-run is not needed (the benchmark starts its own X server):
//   build/tests/services_desktop/chat_input_bench [rounds]   (default 3)
#include "window_app.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <utility>

using kelvro::test::eventually;
using kelvro::test::XvfbSession;
using kelvro::test::XWindowId;
using namespace kelvro::test::window_app;

namespace {

using Clock = std::chrono::steady_clock;

int g_rounds = 3;
constexpr int kHistoryTurns = 35;  // 70 messages before the long answer
constexpr int kEvents = 255;       // events of the long answer
constexpr int kEventGapMs = 60;    // pause between them
constexpr int kDiagrams = 12;
constexpr int kIdleKeys = 60;        // keystrokes of an idle round
constexpr auto kKeyPace = 150ms;     // one keystroke this often (or once the last one showed)
constexpr auto kKeyLimit = 30s;      // a keystroke that never shows counts as this
constexpr auto kAfterEnd = 8s;       // typing goes on this long after the answer is stored
constexpr double kFrameMs = 20;      // a change this much before the key's look was something else
constexpr int kNotchesPerPair = 3;   // wheel notches up before each letter of the scrolling phase
constexpr int kStillPairs = 4;       // the conversation's top: its view unchanged over this many pairs
constexpr auto kScrollLimit = 120s;  // the scrolling phase ends by then at the latest
constexpr int kBurstKeys = 10;       // the scrolling phase's typing: this many keys, then a pause
constexpr auto kPause = 1s;          // in which the reader scrolls on without typing

std::string history_question(int n) { return "history " + std::to_string(n) + "."; }
std::string long_question(int n) { return "long answer " + std::to_string(n) + "."; }

// The diagrams of each round's answer differ in their node names, so every round draws its
// own rather than taking the earlier round's drawings from the cache.
std::string diagram(int k, int round) {
  const std::string n = "R" + std::to_string(round) + "N" + std::to_string(k) + "_";
  std::string s = "```mermaid\nflowchart TD\n";
  for (int i = 0; i < 8; ++i)
    s += "  " + n + std::to_string(i) + "[步骤 " + std::to_string(i) + "] --> " + n + std::to_string(i + 1) + "{判断 " +
         std::to_string(k) + "." + std::to_string(i) + "}\n";
  s += "  " + n + "8 -->|是| " + n + "0\n```";
  return s;
}

// Characters (code points) of a UTF-8 text.
std::size_t characters(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// About 30,000 characters: sections of prose with inline code, tables, TypeScript blocks and
// lists, with a diagram after every few sections.
std::string long_answer(int round) {
  std::vector<std::string> parts;
  int diagrams = 0;
  std::size_t length = 0;
  for (int i = 0; length < 30000 || diagrams < kDiagrams; ++i) {
    std::string part;
    switch (i % 5) {
      case 0:
        part = "### 第 " + std::to_string(i) + " 节\n\n";
        for (int r = 0; r < 3; ++r)
          part += "这是一段说明文字，带 **粗体**、*斜体* 和 `行内代码`，讲清楚这一步要做什么以及为什么。";
        break;
      case 1:
        part = "| 名称 | 数量 | 说明 |\n|:--|--:|:-:|\n";
        for (int r = 0; r < 5; ++r)
          part += "| 项目" + std::to_string(i) + "-" + std::to_string(r) + " | " + std::to_string(i * r) +
                  " | 说明文字 |\n";
        break;
      case 2:
        part = "```ts\nexport function f" + std::to_string(i) +
               "(x: number): number {\n  const y = x * 2; // 乘二\n  return y + " + std::to_string(i) + ";\n}\n```";
        break;
      case 3: part = "- 要点一：先读配置\n- 要点二：再写结果\n- 要点三：最后检查"; break;
      default:
        if (diagrams < kDiagrams) {
          part = diagram(diagrams++, round);
        } else {
          part = "以上就是这一部分的内容。";
        }
    }
    length += characters(part) + 2;
    parts.push_back(part);
  }
  std::string text;
  for (auto& p : parts) text += (text.empty() ? "" : "\n\n") + p;
  return text;
}

// The text cut into `kEvents` pieces, never inside a UTF-8 sequence.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t step = text.size() / kEvents + 1, at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + step);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::size_t stored_answers(const stdfs::path& db_path) {
  if (!stdfs::exists(db_path)) return 0;
  sqlite3* db = nullptr;
  std::string uri = "file:" + db_path.string() + "?mode=ro";
  std::size_t n = 0;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM messages WHERE role = 'assistant' AND "
                           "coalesce(tool_calls_json, '') NOT LIKE '%\"interrupted\":true%'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::size_t main_requests(Backend& backend, const std::string& phone) {
  auto data = backend.control("/__control/requests?path=/api/aiproxy/stream&kind=main&phone=" + phone);
  return data.is_object() && data["requests"].is_array() ? data["requests"].size() : 0;
}

ojson script_for(const std::string& phone, const std::string& question, const std::vector<std::string>& parts,
                 int gap) {
  ojson steps = ojson::array();
  for (auto& p : parts) {
    steps.push_back({{"text", p}});
    if (gap > 0) steps.push_back({{"sleep", gap}});
  }
  steps.push_back({{"stop", "stop"}});
  steps.push_back({{"end", true}});
  return {{"path", "/api/aiproxy/stream"},
          {"kind", "main"},
          {"phone", phone},
          {"match", {{"lastUserContains", question}}},
          {"steps", steps}};
}

struct Keystroke {
  std::string key;
  double at_s;      // since the phase began
  double delay_ms;  // from the key sent until the composer showed what the key makes of it
  // From the key sent until the composer's pixels first changed at all: earlier than
  // `delay_ms` when something else changed there first (the clearing of the sent message
  // painted late, say), which a measure of "any change" would have taken for the key.
  double first_change_ms;
  bool after_pause = false;  // the first key after a pause in the typing
};

struct Summary {
  std::size_t count = 0, never = 0;  // `never`: keys that had not shown after kKeyLimit
  std::size_t early = 0;             // keys whose composer changed before it showed the key
  double median = 0, p95 = 0, max = 0, max_at = 0;
};

bool never_shown(const Keystroke& k) {
  return k.delay_ms >= std::chrono::duration<double, std::milli>(kKeyLimit).count();
}

Summary summarize(const std::vector<Keystroke>& keys) {
  Summary s;
  s.count = keys.size();
  if (keys.empty()) return s;
  std::vector<double> d;
  for (auto& k : keys) {
    d.push_back(k.delay_ms);
    if (never_shown(k)) ++s.never;
    if (k.first_change_ms + kFrameMs < k.delay_ms) ++s.early;
  }
  std::sort(d.begin(), d.end());
  s.median = d[d.size() / 2];
  s.p95 = d[std::min(d.size() - 1, d.size() * 95 / 100)];
  auto worst = std::max_element(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.delay_ms < b.delay_ms; });
  s.max = worst->delay_ms;
  s.max_at = worst->at_s;
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The composer's line, where a typed letter shows. A key counts as shown once the line looks
// as that key leaves it: empty (the placeholder) after a deletion, the letter after a letter
// (both looks taken from the idle page first), not at any change of its pixels.
struct Composer {
  const XvfbSession& x;
  XWindowId w;
  int left, top, width, height;
  XvfbSession::Image empty{}, typed{};
  XvfbSession::Image look() const { return x.capture(w, left, top, width, height); }

  // The looks of the empty line and of the line holding one letter, on the idle page.
  bool calibrate() {
    empty = look();
    x.key("x");
    if (!eventually([&] { return looks_different(look(), empty); })) return false;
    // The letter's look once two captures in a row agree.
    XvfbSession::Image last = look();
    bool steady = eventually([&] {
      auto now = look();
      bool same = now == last;
      last = now;
      return same;
    });
    typed = last;
    x.key("BackSpace");
    return steady && eventually([&] { return !looks_different(look(), empty); });
  }

  // Sends one key and waits until the composer looks as the key leaves it.
  Keystroke stroke(const std::string& keysym, double at_s) const {
    const auto& expected = keysym == "BackSpace" ? empty : typed;
    auto before = look();
    auto t0 = Clock::now();
    std::optional<Clock::time_point> changed;
    x.key(keysym);
    for (;;) {
      auto now_look = look();
      auto now = Clock::now();
      if (!changed && looks_different(now_look, before)) changed = now;
      if (!looks_different(now_look, expected) || now - t0 > kKeyLimit) break;
      std::this_thread::sleep_for(1ms);
    }
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
    double delay = ms(Clock::now());
    return {keysym, at_s, delay, changed ? ms(*changed) : delay};
  }

  // Keystrokes at a steady pace (a letter, then its deletion) until `done` says so, or
  // `max_keys` of them; an even number, so the composer is empty again after them. `before_pair`
  // runs before each letter (the reader's other input). With `burst` (even), the typing pauses
  // for `kPause` after every `burst` keys, `before_pair` going on at its pace meanwhile.
  std::vector<Keystroke> type_along(const std::function<bool()>& done, int max_keys,
                                    const std::function<void()>& before_pair = {}, int burst = 0) const {
    std::vector<Keystroke> out;
    auto start = Clock::now();
    auto next = start;
    bool paused = false;
    for (int k = 0; k < max_keys && (k % 2 == 1 || !done()); ++k) {
      if (burst > 0 && k > 0 && k % burst == 0) {
        for (auto resume = Clock::now() + kPause; Clock::now() < resume;) {
          std::this_thread::sleep_for(2 * kKeyPace);
          if (before_pair) before_pair();
        }
        next = Clock::now();
        paused = true;
      }
      std::this_thread::sleep_until(next);
      next += kKeyPace;
      if (k % 2 == 0 && before_pair) before_pair();
      double at = std::chrono::duration<double>(Clock::now() - start).count();
      out.push_back(stroke(k % 2 == 0 ? "x" : "BackSpace", at));
      out.back().after_pause = std::exchange(paused, false);
      if (never_shown(out.back())) {
        std::printf("[chat-input-bench] %s at %.1f s never showed; the composer looks %s\n", out.back().key.c_str(), at,
                    !looks_different(look(), empty)   ? "empty"
                    : !looks_different(look(), typed) ? "as with one letter"
                                                      : "like neither");
        x.screenshot(artifact("chat_input_bench_never_shown.png"), x.geometry(w));
      }
      if (Clock::now() > next) next = Clock::now();
    }
    return out;
  }
};

void print(const char* what, int round, const Summary& s) {
  std::printf(
      "[chat-input-bench] round %d %-9s keys %3zu  median %6.0f ms  p95 %6.0f ms  longest %6.0f ms (at %.1f s)  never "
      "shown %zu  changed before shown %zu\n",
      round, what, s.count, s.median, s.p95, s.max, s.max_at, s.never, s.early);
  std::fflush(stdout);
}

}  // namespace

TEST(ChatInputBench, KeystrokesWhileALongAnswerStreams) {
  if (!stdfs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  BackendDesktop env;
  ASSERT_EQ(env.trouble(), "");
  auto& d = env.desktop();
  auto& backend = env.backend();
  // No blinking caret: the composer's pixels change only when a key is handled.
  stdfs::create_directories(d.root / "config/gtk-3.0");
  std::ofstream(d.root / "config/gtk-3.0/settings.ini") << "[Settings]\ngtk-cursor-blink = false\n";

  const std::string phone = "13800138077";
  const std::string text = long_answer(1);
  ojson scripts = ojson::array();
  for (int n = 1; n <= kHistoryTurns; ++n)
    scripts.push_back(script_for(phone, history_question(n),
                                 {"第 " + std::to_string(n) + " 条回答：", "一段用来测量的文字。一段用来测量的文字。"},
                                 0));
  for (int r = 1; r <= g_rounds; ++r)
    scripts.push_back(script_for(phone, long_question(r), pieces(long_answer(r)), kEventGapMs));
  ASSERT_FALSE(backend.control("/__control/scripts", &scripts).is_null()) << "the scripts were refused";
  std::printf("[chat-input-bench] answer of %zu characters in %zu events, %d diagrams\n", characters(text),
              pieces(text).size(), kDiagrams);

  std::vector<std::string> app_env;
  if (const char* more = std::getenv("CHAT_INPUT_BENCH_ENV")) app_env.emplace_back(more);
  Application app(d, app_env);
  auto w = app.wait_ready();
  ASSERT_NE(w, 0u);
  auto& x = d.x;
  auto edge = sign_in_past_welcome(app, x, w, phone);
  ASSERT_TRUE(edge.has_value());
  auto g = x.geometry(w);

  auto db_path = d.root / "config/com.kelvro.app/kelvro.db";
  std::size_t sent = 0;
  auto send = [&](const std::string& message, bool first) {
    g = x.geometry(w);
    x.click(g.x + (*edge + g.width) / 2, g.y + (first ? g.height * 42 / 100 : g.height - 115));
    ASSERT_TRUE(app.pointer_handled(w));
    x.type(message);
    ++sent;
    bool gone = eventually(
        [&] {
          x.key("Return");
          return eventually([&] { return main_requests(backend, phone) >= sent; }, 2s);
        },
        60s);
    ASSERT_TRUE(gone) << message << " never reached the backend\n" << app.process().log();
  };

  // The conversation's history: 70 messages.
  for (int n = 1; n <= kHistoryTurns; ++n) {
    send(history_question(n), n == 1);
    ASSERT_TRUE(eventually([&] { return stored_answers(db_path) >= sent; }, 60s))
        << "answer " << n << " was never stored";
  }
  wait_settled(x, w);
  g = x.geometry(w);
  x.screenshot(artifact("chat_input_bench_history.png"), g);

  Composer composer{x, w, *edge + 24, g.height - 135, std::min(300, g.width - *edge - 48), 40};
  // Nothing changes in the composer by itself.
  {
    auto a = composer.look();
    std::this_thread::sleep_for(2s);
    ASSERT_FALSE(looks_different(composer.look(), a)) << "the composer changes without input";
  }
  ASSERT_TRUE(composer.calibrate()) << "a letter typed into the idle composer never showed, or never went again";

  std::vector<double> idle_longest, stream_longest, scroll_longest;
  for (int r = 1; r <= g_rounds; ++r) {
    auto idle = composer.type_along([] { return false; }, kIdleKeys);
    print("idle", r, summarize(idle));
    idle_longest.push_back(summarize(idle).max);

    send(long_question(r), false);
    // Typing goes on for a while after the answer is stored: the end of a turn has work of its own.
    std::optional<Clock::time_point> stored_at;
    auto stream = composer.type_along(
        [&] {
          if (!stored_at && stored_answers(db_path) >= sent) stored_at = Clock::now();
          return stored_at && Clock::now() - *stored_at > kAfterEnd;
        },
        100000);
    x.screenshot(artifact("chat_input_bench_streamed.png"), x.geometry(w));
    print("streaming", r, summarize(stream));
    for (auto& k : stream)
      if (k.first_change_ms + kFrameMs < k.delay_ms)
        std::printf(
            "[chat-input-bench]   %s at %.1f s: the composer changed after %.0f ms, showed the key after %.0f ms\n",
            k.key.c_str(), k.at_s, k.first_change_ms, k.delay_ms);
    stream_longest.push_back(summarize(stream).max);
    ASSERT_TRUE(eventually([&] { return stored_answers(db_path) >= sent; }, 120s))
        << "the long answer was never stored";

    // The reader scrolls up through the answer with the wheel, a few notches before each letter,
    // while typing on in bursts (a pause of `kPause` after every `kBurstKeys` keys, the wheel
    // going on), until the conversation's top (its view the same over several pairs), and
    // types on a while there: the diagrams come near the view and are drawn among these keys.
    g = x.geometry(w);
    x.pointer_to(g.x + (*edge + g.width) / 2, g.y + g.height / 2);
    const int list_left = *edge + 24, list_top = kBarHeight + 80;
    const int list_width = g.width - *edge - 48, list_height = std::max(40, g.height - 260 - list_top);
    auto list_look = [&] { return x.capture(w, list_left, list_top, list_width, list_height); };
    XvfbSession::Image last_look = list_look();
    int still = 0, notches = 0;
    const auto scroll_start = Clock::now();
    std::optional<Clock::time_point> top_at;
    auto scroll = composer.type_along(
        [&] {
          if (top_at) return Clock::now() - *top_at > kAfterEnd;
          return Clock::now() - scroll_start > kScrollLimit;
        },
        100000,
        [&] {
          if (top_at) return;
          auto now = list_look();
          still = now == last_look ? still + 1 : 0;
          last_look = std::move(now);
          if (still >= kStillPairs) {
            top_at = Clock::now();
            return;
          }
          for (int i = 0; i < kNotchesPerPair; ++i, ++notches) x.wheel(true);
        },
        kBurstKeys);
    x.screenshot(artifact("chat_input_bench_scrolled.png"), x.geometry(w));
    print("scrolling", r, summarize(scroll));
    {
      std::vector<Keystroke> resumed;
      std::copy_if(scroll.begin(), scroll.end(), std::back_inserter(resumed), [](auto& k) { return k.after_pause; });
      print("resumed", r, summarize(resumed));
    }
    if (top_at)
      std::printf("[chat-input-bench]   %d wheel notches up, the top after %.1f s\n", notches,
                  std::chrono::duration<double>(*top_at - scroll_start).count());
    else
      std::printf("[chat-input-bench]   %d wheel notches up, the top not reached\n", notches);
    scroll_longest.push_back(summarize(scroll).max);
    wait_settled(x, w);
  }
  std::ofstream(artifact("chat_input_bench_app.log")) << app.process().log();
  std::printf(
      "[chat-input-bench] longest keystroke delay, median of %d rounds: streaming %.0f ms, scrolling %.0f ms, "
      "idle %.0f ms\n",
      g_rounds, median(stream_longest), median(scroll_longest), median(idle_longest));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
  return RUN_ALL_TESTS();
}
