#pragma once
// A host in this process and a loopback server with archive routes:
//   /files/<name>             the body with its length
//   /chunked/<name>           chunked, no length
//   /close/<name>             no length, ended by closing the connection
//   /cut/<name>               announces the length, sends half
//   /overlong/<name>          announces half the length, sends all
//   /redirect/<n>/<name>      n redirects, then the file
//   /held/<name>              the head at once, the body only after release_body()
//   anything else             404
#include "host_harness.hpp"
#include "prov_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kelvro::test {

class DownloadFixture : public ::testing::Test {
 protected:
  // `options` go to the host as its start-up options (lower limits for a test).
  explicit DownloadFixture(std::map<std::string, std::string> options = {})
      : host_(std::move(options)),
        server_([this](const std::string& target) { return route(target); },
                [this](const std::string& target) { hold_body(target); }) {}
  ~DownloadFixture() override { release_body(); }  // a held reply never outlives the test

  void serve(const std::string& name, std::string body) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(body);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  void release_body() {
    {
      std::lock_guard lk(held_mu_);
      released_ = true;
    }
    held_cv_.notify_all();
  }

  struct Outcome {
    fw::Answer answer;
    std::vector<ojson> events;
  };
  Outcome call(const std::string& cmd, ojson args) {
    std::uint64_t ch = 0;
    args["onEvent"] = host_.new_channel(&ch);
    auto a = host_.call(cmd, std::move(args));
    return {a, host_.page()->messages(ch)};
  }

  // Starts `cmd` on a held body, closes the page once "started" has arrived and answers how
  // the command ended. The body is released only afterwards, so the command cannot finish
  // unless the closed page ends it.
  Outcome call_then_close_page(const std::string& cmd, ojson args) {
    std::uint64_t ch = 0;
    args["onEvent"] = host_.new_channel(&ch);
    auto answer = std::async(std::launch::async, [&] { return host_.call(cmd, args, std::chrono::seconds(50)); });
    auto first = host_.page()->wait_count(ch, 1);
    host_.page()->close();
    auto a = answer.get();
    release_body();
    EXPECT_EQ(first.size(), 1u) << "no \"started\"";
    return {a, host_.page()->messages(ch)};
  }

  // Before the server, which may still wait on them while it shuts down.
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  bool released_ = false;

  HostHarness host_;
  HttpServer server_;

 private:
  HttpReply route(const std::string& target) {
    std::lock_guard lk(mu_);
    auto starts = [&](const std::string& p) { return target.rfind(p, 0) == 0; };
    auto file = [&](const std::string& name, HttpReply::Framing f) {
      auto it = files_.find(name);
      if (it == files_.end()) return HttpReply{404, "Not Found", {}, "no such file", {}, HttpReply::Length};
      HttpReply r;
      r.body = it->second;
      r.framing = f;
      r.headers = {{"Content-Type", "application/zip"}};
      return r;
    };
    if (starts("/files/")) return file(target.substr(7), HttpReply::Length);
    if (starts("/chunked/")) return file(target.substr(9), HttpReply::Chunked);
    if (starts("/close/")) return file(target.substr(7), HttpReply::Close);
    if (starts("/cut/")) return file(target.substr(5), HttpReply::Cut);
    if (starts("/overlong/")) return file(target.substr(10), HttpReply::Overlong);
    if (starts("/held/")) return file(target.substr(6), HttpReply::Length);
    if (starts("/redirect/")) {
      auto rest = target.substr(10);
      auto slash = rest.find('/');
      int n = std::stoi(rest.substr(0, slash));
      auto name = rest.substr(slash + 1);
      if (n == 0) return file(name, HttpReply::Length);
      HttpReply r{302, "Found", {{"Location", "/redirect/" + std::to_string(n - 1) + "/" + name}},
                  "",  {},      HttpReply::Length};
      return r;
    }
    return HttpReply{404, "Not Found", {}, "not here", {}, HttpReply::Length};
  }

  void hold_body(const std::string& target) {
    if (target.rfind("/held/", 0) != 0) return;
    std::unique_lock lk(held_mu_);
    held_cv_.wait_for(lk, std::chrono::seconds(60), [this] { return released_; });
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// A small archive as a string.
inline std::string zip_bytes(const std::function<void(ZipBuilder&)>& build) {
  TempDir tmp;
  ZipBuilder z;
  build(z);
  z.write(tmp / "a.zip");
  return read_file(tmp / "a.zip");
}

}  // namespace kelvro::test
