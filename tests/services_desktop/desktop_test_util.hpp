#pragma once
// Helpers of the desktop-service tests: environment variables set for one test, a stand-in
// launcher first on PATH, and a private D-Bus session bus with stand-in desktop services.
#include "host_harness.hpp"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvro::test {

// Sets (or, with nullopt, removes) environment variables; puts the old values back after.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  ~EnvGuard();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A stand-in `name` first on PATH: it appends each of its arguments, one per line, after a
// line with their number, to a record file.
class FakeLauncher {
 public:
  FakeLauncher(const TempDir& dir, const std::string& name);
  // The record so far; waits up to `wait` for the first line to appear (the launcher is
  // started detached, so its record comes a moment after the call answered).
  std::vector<std::string> lines(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  const std::filesystem::path& record() const { return record_; }

 private:
  std::filesystem::path record_;
  EnvGuard path_;
};

// A dbus-daemon of our own with stand-ins for the desktop's notification server and file
// manager; DBUS_SESSION_BUS_ADDRESS points at it while the object lives.
class PrivateBus {
 public:
  struct Call {
    std::string method;
    GVariant* params;  // owned
  };
  explicit PrivateBus(bool body_markup);
  ~PrivateBus();
  // Waits until at least n calls of `method` arrived; answers all calls of it so far.
  std::vector<Call> wait_calls(const std::string& method, std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self);
  int daemon_pid_ = -1;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* conn_ = nullptr;
  bool markup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  EnvGuard env_;
};

}  // namespace kelvro::test
