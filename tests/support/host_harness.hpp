#pragma once
// Test support: an application built in-process with temporary folders, a page that records
// every frame the host sends it, and synchronous helpers to call commands and wait for
// channel messages. Also a client for a real kelvro-headless process.
#include "kelvro/fw/app.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::test {

using fw::ojson;
namespace stdfs = std::filesystem;

// A temporary folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  stdfs::path path_;
};

// A page that keeps every frame it is sent. Channel messages are kept per channel id.
class RecordingPage : public fw::PageLink {
 public:
  bool send_frame(std::string frame) override;
  bool alive() const override { return alive_; }
  void set_alive(bool a) { alive_ = a; }
  // Tells the host that the page went away for good, as a closed connection or a reloaded
  // document does. Frames the host still sends are kept, so that a test sees what it did.
  void close() { mark_gone(); }

  // Messages on one channel so far.
  std::vector<ojson> messages(std::uint64_t channel) const;
  // Waits until `pred` holds for the channel's messages (or the limit passes); answers them.
  std::vector<ojson> wait_messages(std::uint64_t channel, const std::function<bool(const std::vector<ojson>&)>& pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for at least n messages.
  std::vector<ojson> wait_count(std::uint64_t channel, std::size_t n,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<ojson>> channels_;
  bool alive_ = true;
};

// The whole host (start-up as the application does it) in this process, with HOME, documents,
// data, configuration and temporary folders inside one temporary folder. The event loop is a
// thread of its own.
class HostHarness {
 public:
  explicit HostHarness(std::map<std::string, std::string> options = {});
  ~HostHarness();

  fw::App& app() { return *app_; }
  const stdfs::path& root() const { return tmp_.path(); }
  stdfs::path documents() const { return tmp_.path() / "home/Documents"; }
  stdfs::path local_data() const { return tmp_.path() / "data/com.kelvro.app"; }
  stdfs::path config_dir() const { return tmp_.path() / "config/com.kelvro.app"; }
  stdfs::path cache_dir() const { return tmp_.path() / "cache/com.kelvro.app"; }
  stdfs::path state_dir() const { return tmp_.path() / "state/com.kelvro.app"; }
  std::shared_ptr<RecordingPage> page() const { return page_; }

  // Calls a command (host command or "plugin:<service>|<cmd>") as the page would and waits
  // for its answer.
  fw::Answer call(const std::string& cmd, ojson args = ojson::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // A new channel reference {"__channel__": id} for this page.
  ojson new_channel(std::uint64_t* id_out = nullptr);

 private:
  TempDir tmp_;
  std::unique_ptr<fw::App> app_;
  std::shared_ptr<RecordingPage> page_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::uint64_t next_channel_ = 1;
};

// A running kelvro-headless process and a WebSocket connection to its IPC.
class HeadlessProcess {
 public:
  // Starts `binary` with HOME and XDG folders inside a temporary folder; extra arguments follow.
  explicit HeadlessProcess(const std::string& binary, std::vector<std::string> extra_args = {});
  ~HeadlessProcess();

  const std::string& url() const { return url_; }  // http://127.0.0.1:<port>/?token=<t>
  unsigned short port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const stdfs::path& root() const { return tmp_.path(); }

  // Calls a command over the WebSocket and waits for its answer.
  fw::Answer call(const std::string& cmd, ojson args = ojson::object(),
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How a request goes: a text message, a binary one, or as the page sends it (a binary
  // message from 16 KiB on).
  enum class Frame { Text, Binary, AsThePage };
  // Sends one message as it is (any frame, well-formed or not) and waits for the answer that
  // carries `id`.
  fw::Answer send_raw(const std::string& text, std::int64_t id,
                      std::chrono::milliseconds limit = std::chrono::seconds(30), Frame kind = Frame::Text);
  // The messages received so far on channel `id`, in order.
  std::vector<ojson> channel_messages(std::uint64_t id);
  // Closes the WebSocket connection: the host sees its page go and runs on.
  void disconnect();
  // Ends the host as a user's session ends it (SIGTERM) and waits for it; answers its status.
  int stop();

  // Plain HTTP GET on the host; answers {status, headers, body}.
  struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  HttpReply get(const std::string& target);

 private:
  TempDir tmp_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_, token_;
  unsigned short port_ = 0;
  struct Ws;
  std::unique_ptr<Ws> ws_;
};

}  // namespace kelvro::test
