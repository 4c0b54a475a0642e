#pragma once
// In-process host for the sidecar tests: the application as start-up builds it, an event-loop
// thread that routes calls like the page's transport does, a page that records every frame,
// the diagnostic lines, and the scriptable fake sidecar's records.
#include "kelvro/fw/app.hpp"
#include "sidecar/sidecar.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvro::sidecar_test {

using fw::ojson;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Keeps the messages of every channel of one page.
class RecordingPage : public fw::PageLink {
 public:
  bool send_frame(std::string frame) override;
  bool alive() const override { return true; }
  std::vector<ojson> messages(std::uint64_t channel) const;
  // Waits until the channel has at least n messages (or the limit passes); answers them.
  std::vector<ojson> wait_count(std::uint64_t channel, std::size_t n, std::chrono::milliseconds limit = 20s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<ojson>> channels_;
};

// Diagnostic lines written through fw::log_line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 20s) const;
  std::size_t count_prefix(const std::string& prefix) const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

class Host {
 public:
  explicit Host(std::chrono::milliseconds exit_grace = 2s);
  ~Host();

  fw::App& app() { return *app_; }
  SidecarSlot& slot() { return app_->state<SidecarSlot>(); }
  RecordingPage& page() { return *page_; }
  const stdfs::path& root() const { return tmp_.path(); }

  std::future<fw::Answer> call_async(const std::string& cmd, ojson args = ojson::object());
  fw::Answer call(const std::string& cmd, ojson args = ojson::object(), std::chrono::milliseconds limit = 30s);
  // A new channel reference {"__channel__": id}.
  ojson channel(std::uint64_t& id);

 private:
  TempDir tmp_;
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<RecordingPage> page_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::uint64_t next_channel_ = 1;
};

// The records of the fake sidecar (tests/sidecar/fake_sidecar.py) in one folder.
class FakeRecords {
 public:
  explicit FakeRecords(stdfs::path dir) : dir_(std::move(dir)) {}
  const stdfs::path& dir() const { return dir_; }
  std::vector<int> starts() const;
  int wait_start(std::size_t n, std::chrono::milliseconds limit = 20s) const;  // pid of the n-th start (1-based)
  std::string received(int pid) const;
  // Waits until the bytes received by pid hold at least n lines; answers all bytes.
  std::string wait_lines(int pid, std::size_t n, std::chrono::milliseconds limit = 20s) const;
  ojson env(int pid) const;
  bool exists(const std::string& name) const { return stdfs::exists(dir_ / name); }
  bool wait_file(const std::string& name, std::chrono::milliseconds limit = 20s) const;
  void touch(const std::string& name) const;

 private:
  stdfs::path dir_;
};

// Lines of a byte string, each with its "\n".
std::vector<std::string> split_lines(const std::string& bytes);

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s);

}  // namespace kelvro::sidecar_test
