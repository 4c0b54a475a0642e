#include "harness.hpp"

#include "kelvro/fw/log.hpp"
#include "startup.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kelvro::sidecar_test {

TempDir::TempDir() {
  std::random_device rd;
  path_ = stdfs::temp_directory_path() / ("kelvro-sidecar-test-" + std::to_string(rd()) + std::to_string(rd()));
  stdfs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- RecordingPage

bool RecordingPage::send_frame(std::string frame) {
  auto v = ojson::parse(frame);
  {
    std::lock_guard lk(mu_);
    channels_[v.at("channel").get<std::uint64_t>()].push_back(v.at("message"));
  }
  cv_.notify_all();
  return true;
}

std::vector<ojson> RecordingPage::messages(std::uint64_t channel) const {
  std::lock_guard lk(mu_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

std::vector<ojson> RecordingPage::wait_count(std::uint64_t channel, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second.size() >= n;
  });
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<ojson>{} : it->second;
}

// ---- LogCapture

struct LogCapture::Store {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  fw::set_log_sink([store = store_](std::string_view line) {
    std::lock_guard lk(store->mu);
    store->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { fw::set_log_sink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(store_->mu);
  return store_->lines;
}

bool LogCapture::contains(const std::string& line) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

bool LogCapture::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
  return wait_until([&] { return contains(line); }, limit);
}

std::size_t LogCapture::count_prefix(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// ---- Host

struct Host::Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

Host::Host(std::chrono::milliseconds exit_grace) {
  fw::PathSet set;
  set.home = tmp_.path() / "home";
  set.documents = tmp_.path() / "home/Documents";
  set.app_local_data = tmp_.path() / "data/com.kelvro.app";
  set.app_config = tmp_.path() / "config/com.kelvro.app";
  set.temp = tmp_.path() / "tmp";
  set.resources = tmp_.path() / "resources";
  for (const auto& p : {*set.home, *set.documents, *set.app_local_data, *set.app_config, set.temp})
    stdfs::create_directories(p);
  app_ = build_application(fw::Paths(set));
  // A fresh slot with the grace period this test wants.
  app_->manage(std::make_shared<SidecarSlot>(exit_grace));
  page_ = std::make_shared<RecordingPage>();
  loop_ = std::make_unique<Loop>();
  app_->set_main_poster([this](std::function<void()> fn) { boost::asio::post(loop_->io, std::move(fn)); });
}

Host::~Host() {
  // Stopping closes the sidecar's standard input, so the fake ends on its own.
  (void)call("sidecar_stop", ojson::object(), 10s);
  loop_.reset();
  app_.reset();
}

std::future<fw::Answer> Host::call_async(const std::string& cmd, ojson args) {
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  auto future = promise->get_future();
  app_->post_main([this, cmd, args = std::move(args), promise]() mutable {
    fw::route_call(*app_, page_, cmd, std::move(args), [promise](fw::Answer a) { promise->set_value(std::move(a)); });
  });
  return future;
}

fw::Answer Host::call(const std::string& cmd, ojson args, std::chrono::milliseconds limit) {
  auto f = call_async(cmd, std::move(args));
  if (f.wait_for(limit) != std::future_status::ready) return fw::Answer::failure("<test: no answer in time>");
  return f.get();
}

ojson Host::channel(std::uint64_t& id) {
  id = next_channel_++;
  ojson ref = ojson::object();
  ref["__channel__"] = id;
  return ref;
}

// ---- FakeRecords

namespace {
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

std::vector<int> FakeRecords::starts() const {
  std::vector<int> pids;
  std::istringstream in(read_file(dir_ / "starts"));
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

int FakeRecords::wait_start(std::size_t n, std::chrono::milliseconds limit) const {
  int pid = -1;
  wait_until(
      [&] {
        auto s = starts();
        if (s.size() < n || !stdfs::exists(dir_ / ("received-" + std::to_string(s[n - 1]) + ".bin"))) return false;
        pid = s[n - 1];
        return true;
      },
      limit);
  return pid;
}

std::string FakeRecords::received(int pid) const { return read_file(dir_ / ("received-" + std::to_string(pid) + ".bin")); }

std::string FakeRecords::wait_lines(int pid, std::size_t n, std::chrono::milliseconds limit) const {
  std::string bytes;
  wait_until(
      [&] {
        bytes = received(pid);
        return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) >= n;
      },
      limit);
  return bytes;
}

ojson FakeRecords::env(int pid) const { return ojson::parse(read_file(dir_ / ("env-" + std::to_string(pid) + ".json"))); }

bool FakeRecords::wait_file(const std::string& name, std::chrono::milliseconds limit) const {
  return wait_until([&] { return exists(name); }, limit);
}

void FakeRecords::touch(const std::string& name) const { std::ofstream(dir_ / name).put('\n'); }

}  // namespace kelvro::sidecar_test
