#pragma once
// Helpers shared by the tests of the three child-process modules (shell, MCP, language
// servers): starting a command with its own channel, waiting for its events, small files, the
// fixture of the server tests.
#include "host_harness.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvro::test {

using namespace std::chrono_literals;

// The argument that has a command of the headless host send its events on channel `id`.
inline ojson channel_ref(std::uint64_t id) { return ojson{{"__channel__", id}}; }

// The exit event of channel `ch` of a headless host, once it has come.
inline std::optional<ojson> exit_event(HeadlessProcess& host, std::uint64_t ch) {
  std::optional<ojson> found;
  eventually([&] {
    for (const auto& m : host.channel_messages(ch))
      if (m.value("type", "") == "exit") found = m;
    return found.has_value();
  });
  return found;
}

// The answer of a start command and the channel its events arrive on.
struct Started {
  fw::Answer answer;
  std::uint64_t channel = 0;
  std::uint64_t id() const { return answer.value.at("id").get<std::uint64_t>(); }
};

inline Started start(HostHarness& h, const std::string& cmd, ojson args) {
  Started s;
  ojson call = ojson::object();
  call["args"] = std::move(args);
  call["onEvent"] = h.new_channel(&s.channel);
  s.answer = h.call(cmd, std::move(call));
  return s;
}

inline ojson id_args(std::uint64_t id) {
  ojson a = ojson::object();
  a["id"] = id;
  return a;
}

inline bool has_type(const std::vector<ojson>& msgs, const std::string& type) {
  for (const auto& m : msgs)
    if (m.value("type", "") == type) return true;
  return false;
}

// Waits for the "exit" event of the channel; answers every message so far.
inline std::vector<ojson> wait_exit(HostHarness& h, std::uint64_t channel, std::chrono::milliseconds limit = 20s) {
  auto msgs = h.page()->wait_messages(
      channel, [](const std::vector<ojson>& v) { return has_type(v, "exit"); }, limit);
  EXPECT_TRUE(has_type(msgs, "exit")) << "no exit event";
  return msgs;
}

inline std::vector<ojson> of_type(const std::vector<ojson>& msgs, const std::string& type) {
  std::vector<ojson> out;
  for (const auto& m : msgs)
    if (m.value("type", "") == type) out.push_back(m);
  return out;
}

inline ojson exit_event(const std::vector<ojson>& msgs) {
  for (const auto& m : msgs)
    if (m.value("type", "") == "exit") return m;
  return nullptr;
}

// The `key` field of each message of one type, in order.
inline std::vector<std::string> fields(const std::vector<ojson>& msgs, const std::string& type,
                                       const std::string& key) {
  std::vector<std::string> out;
  for (const auto& m : of_type(msgs, type)) out.push_back(m.at(key).get<std::string>());
  return out;
}

inline void write_text(const std::filesystem::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (executable)
    std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A page that keeps the messages of each channel and waits for them without copying them on
// every frame (the volume tests send hundreds of thousands). Its queue length can be set, for
// the back-pressure tests.
class VolumePage : public fw::PageLink {
 public:
  bool send_frame(std::string frame) override {
    if (!alive_) return false;
    auto f = ojson::parse(frame);
    std::lock_guard lk(mu_);
    channels_[f["channel"].get<std::uint64_t>()].push_back(std::move(f["message"]));
    cv_.notify_all();
    return true;
  }
  bool alive() const override { return alive_; }
  void set_alive(bool a) { alive_ = a; }
  // Every look at the backlog is counted: a reader held back keeps looking.
  std::size_t backlog() const override {
    {
      std::lock_guard lk(mu_);
      ++looks_;
    }
    cv_.notify_all();
    return backlog_.load();
  }
  void set_backlog(std::size_t b) { backlog_ = b; }
  // Waits until the backlog has been looked at n times in all (20 s at most); answers whether it was.
  bool wait_looks(std::size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return looks_ >= n; });
  }

  std::size_t count(std::uint64_t channel) const {
    std::lock_guard lk(mu_);
    auto it = channels_.find(channel);
    return it == channels_.end() ? 0 : it->second.size();
  }
  // Waits for at least n messages (20 s at most) and answers all of them.
  std::vector<ojson> wait_count(std::uint64_t channel, std::size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] {
      auto it = channels_.find(channel);
      return it != channels_.end() && it->second.size() >= n;
    });
    auto it = channels_.find(channel);
    return it == channels_.end() ? std::vector<ojson>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<ojson>> channels_;
  std::atomic<bool> alive_{true};
  std::atomic<std::size_t> backlog_{0};
  mutable std::size_t looks_ = 0;  // under mu_
};

// Calls a command for `page` (not the harness's own page) and waits for the answer.
inline fw::Answer call_for_page(HostHarness& h, const fw::PagePtr& page, const std::string& cmd, ojson args) {
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  auto future = promise->get_future();
  h.app().post_main([&h, page, cmd, args = std::move(args), promise]() mutable {
    fw::route_call(h.app(), page, cmd, std::move(args), [promise](fw::Answer a) { promise->set_value(std::move(a)); });
  });
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer from " + cmd);
  return future.get();
}

// `start` for `page` (not the harness's own page).
inline Started start_for_page(HostHarness& h, const fw::PagePtr& page, const std::string& cmd, ojson args) {
  Started s;
  ojson call = ojson::object();
  call["args"] = std::move(args);
  call["onEvent"] = h.new_channel(&s.channel);
  s.answer = call_for_page(h, page, cmd, std::move(call));
  return s;
}

// The fixture of a module whose test servers run one Python script, which is written into the
// harness's folder at construction.
class ScriptedServerTest : public ::testing::Test {
 protected:
  explicit ScriptedServerTest(const char* script) { write_text(h.root() / "server.py", script); }

  // The script followed by its steps, as the server's arguments.
  ojson script_args(const std::vector<std::string>& steps) const {
    ojson args = ojson::array({(h.root() / "server.py").string()});
    for (const auto& s : steps) args.push_back(s);
    return args;
  }
  // Starts a server with the start command `cmd`; the start is expected to succeed.
  Started start_server(const std::string& cmd, ojson args) {
    auto s = start(h, cmd, std::move(args));
    EXPECT_TRUE(s.answer.ok) << s.answer.error;
    return s;
  }
  // Calls `cmd` for server `id` with one more text argument.
  fw::Answer call_with_text(const std::string& cmd, std::uint64_t id, const std::string& key, const std::string& text) {
    ojson a = id_args(id);
    a[key] = text;
    return h.call(cmd, a);
  }
  // Waits until the channel's events satisfy `pred`; it is a failure when they never do.
  std::vector<ojson> wait_for(std::uint64_t ch, const std::function<bool(const std::vector<ojson>&)>& pred) {
    auto msgs = h.page()->wait_messages(ch, pred);
    EXPECT_TRUE(pred(msgs)) << "events so far: " << ojson(msgs).dump();
    return msgs;
  }

  HostHarness h;
};

}  // namespace kelvro::test
