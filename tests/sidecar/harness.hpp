#pragma once
// In-process host for the sidecar tests: the shared test host (the application as start-up
// builds it, an event-loop thread that routes calls like the page's transport does, a page that
// records every frame) with a sidecar slot of its own, the diagnostic lines, and the scriptable
// fake sidecar's records.
#include "host_harness.hpp"
#include "kelvro/fw/app.hpp"
#include "sidecar/sidecar.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace kelvro::sidecar_test {

using fw::ojson;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::RecordingPage;
using test::TempDir;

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

// The sidecar is stopped before the host goes away.
class Host {
 public:
  explicit Host(std::chrono::milliseconds exit_grace = 2s);
  ~Host();

  fw::App& app() { return harness_.app(); }
  SidecarSlot& slot() { return app().state<SidecarSlot>(); }
  RecordingPage& page() { return *harness_.page(); }
  const stdfs::path& root() const { return harness_.root(); }

  std::future<fw::Answer> call_async(const std::string& cmd, ojson args = ojson::object());
  fw::Answer call(const std::string& cmd, ojson args = ojson::object(), std::chrono::milliseconds limit = 30s);
  // A new channel reference {"__channel__": id}.
  ojson channel(std::uint64_t& id);

 private:
  test::HostHarness harness_;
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
