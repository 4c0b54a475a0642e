/*
 * Drives sidecar commands from a test thread and lets the test watch their effects through
 * captured log lines and files the fake sidecar leaves in a folder. A command is posted to the
 * application's main loop, routed there as a page call, and its answer comes back through a
 * future. The file records have no notification, so the waiting methods poll by reading them again
 * until a condition holds or the limit passes.
 */
#include "harness.hpp"

#include "kelvro/fw/log.hpp"
#include "wait_util.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelvro::sidecar_test {

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test::eventually(pred, limit);
}

// ---- LogCapture

struct LogCapture::Store {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  // The sink holds its own reference to the store, so a log call still running on another thread
  // while the capture is destroyed has a live mutex and vector to write to.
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

// Compares whole lines: a line that merely contains the text doesn't count.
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

Host::Host(std::chrono::milliseconds exit_grace) {
  for (const auto& p : {harness_.root() / "home", harness_.local_data(), harness_.config_dir()})
    stdfs::create_directories(p);
  // A fresh slot with the grace period this test wants.
  app().manage(std::make_shared<SidecarSlot>(exit_grace));
}

// Runs before harness_ is destroyed, so the loop that must answer is still there. The answer is
// dropped because a test may have stopped the sidecar already or never started it.
Host::~Host() {
  // Stopping closes the sidecar's standard input, so the fake ends on its own.
  (void)call("sidecar_stop", ojson::object(), 10s);
}

// The promise is shared because the answer callback may run long after this function has returned.
// The posted task uses this, so the host must outlive it.
std::future<fw::Answer> Host::call_async(const std::string& cmd, ojson args) {
  auto promise = std::make_shared<std::promise<fw::Answer>>();
  auto future = promise->get_future();
  app().post_main([this, cmd, args = std::move(args), promise]() mutable {
    fw::route_call(app(), harness_.page(), cmd, std::move(args),
                   [promise](fw::Answer a) { promise->set_value(std::move(a)); });
  });
  return future;
}

// Must not be called on the main loop's own thread: the wait would block the very task that
// produces the answer. After a timeout a late answer still finds its promise, which the callback
// keeps alive.
fw::Answer Host::call(const std::string& cmd, ojson args, std::chrono::milliseconds limit) {
  auto f = call_async(cmd, std::move(args));
  if (f.wait_for(limit) != std::future_status::ready) return fw::Answer::failure("<test: no answer in time>");
  return f.get();
}

ojson Host::channel(std::uint64_t& id) { return harness_.new_channel(&id); }

// ---- FakeRecords

namespace {
// A file that can't be opened reads as an empty string, which lets the polling callers ask before
// the fake has written anything.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// Keeps an unfinished last line: "a\nb" gives "a\n" and "b", and empty input gives no lines.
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

// Needs n of at least 1. Besides the n-th pid it waits for that process's received file, so a
// caller can go on to read it; a timeout gives -1.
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

std::string FakeRecords::received(int pid) const {
  return read_file(dir_ / ("received-" + std::to_string(pid) + ".bin"));
}

// Only finished lines count: "a\nb" holds one, so n = 2 keeps waiting. After a timeout the bytes
// read last are returned, so callers must check them.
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

// Call it once the file has been written: an absent one reads as empty text, which is not valid
// JSON.
ojson FakeRecords::env(int pid) const {
  return ojson::parse(read_file(dir_ / ("env-" + std::to_string(pid) + ".json")));
}

bool FakeRecords::wait_file(const std::string& name, std::chrono::milliseconds limit) const {
  return wait_until([&] { return exists(name); }, limit);
}

void FakeRecords::touch(const std::string& name) const { std::ofstream(dir_ / name).put('\n'); }

}  // namespace kelvro::sidecar_test
