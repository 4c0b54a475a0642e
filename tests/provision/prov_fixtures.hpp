#pragma once
// Fixtures of the provisioning tests: a loopback HTTP server, ZIP archives built with libzip,
// scripts, environment guards and small file helpers.
#include "kelvro/fw/json.hpp"
#include "kelvro/fw/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvro::test {

namespace stdfs = std::filesystem;
using fw::ojson;

// One answer of the test server.
struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<stdfs::path> file;  // streamed in place of `body`
  enum Framing {
    Length,    // Content-Length, then the body
    Chunked,   // chunked transfer coding, no length
    Close,     // no length at all: the body ends when the connection closes
    Cut,       // announces the full length, sends half, then closes
    Overlong,  // announces half the length, then sends all of it
  } framing = Length;
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) answering one connection at a time.
// Requests go to the handler with their target ("/path?query").
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& target)>;
  // `after_head` runs on the server's thread between a reply's head and its body.
  using HeadHook = std::function<void(const std::string& target)>;
  explicit HttpServer(Handler handler, HeadHook after_head = {});
  ~HttpServer();
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
  unsigned short port() const { return port_; }
  int requests() const { return requests_.load(); }
  // Targets of the requests so far.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::atomic<int> requests_{0};
};

// A ZIP archive built entry by entry (libzip), names stored exactly as given.
class ZipBuilder {
 public:
  enum Method { Store, Deflate, Bzip2 };
  ZipBuilder& file(const std::string& name, const std::string& data, Method m = Deflate,
                   std::optional<unsigned> mode = std::nullopt);
  ZipBuilder& dir(const std::string& name, std::optional<unsigned> mode = std::nullopt);
  ZipBuilder& symlink(const std::string& name, const std::string& target);
  // A name given as CP437 bytes, without the UTF-8 flag.
  ZipBuilder& cp437_file(const std::string& raw_name, const std::string& data);
  void write(const stdfs::path& path) const;

 private:
  struct Entry {
    std::string name, data;
    bool is_dir = false, is_link = false, cp437 = false;
    Method method = Deflate;
    std::optional<unsigned> mode;
  };
  std::vector<Entry> entries_;
};

// Sets (or with nullopt unsets) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const stdfs::path& p, const std::string& data);
std::string read_file(const stdfs::path& p);
void write_script(const stdfs::path& p, const std::string& body);  // "#!/bin/sh" + body, mode 0755
std::string sha256_hex(const std::string& data);
std::string random_bytes(std::size_t n, unsigned seed = 1);
// The ZIP archive `zip` with the uncompressed size that its local and central headers give for
// the entry `name` replaced by `size` (the data and its CRC stay as they were).
std::string with_declared_size(std::string zip, const std::string& name, std::uint32_t size);

// Runs a program to its end (arguments as given, no shell); answers exit code and output.
struct CmdResult {
  int code = -1;
  std::string out, err;
};
CmdResult run_cmd(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd = std::nullopt);
// The same; fails the test (throws) unless it exits with 0. Answers standard output.
std::string run_ok(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd = std::nullopt);

// Every file below `root` (relative names with "/"), folders marked with a trailing "/".
std::vector<std::string> tree(const stdfs::path& root);

// Runs a coroutine on the host's runtime and waits for it; its exception is rethrown.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(fw::Runtime::get().executor(), std::move(a), boost::asio::use_future).get();
}

// The "phase" (or "type") of each message, in order.
std::vector<std::string> phases(const std::vector<ojson>& messages);

}  // namespace kelvro::test
