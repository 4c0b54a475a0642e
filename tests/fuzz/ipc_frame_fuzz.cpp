// The request frames a page sends: the text of one message goes through route_frame as the
// hosts hand it over, to a command that echoes its arguments back. Every answer must be one
// JSON object; a request that is a JSON object with an id gets exactly one, with that id.
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/log.hpp"
#include "kelvro/json_limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fw = kelvro::fw;

namespace {

struct RecordingPage : fw::PageLink {
  std::vector<std::string> frames;
  bool send_frame(std::string frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
  bool alive() const override { return true; }
};

fw::App& app() {
  static fw::App* a = [] {
    fw::set_log_sink([](std::string_view) {});
    auto* made = new fw::App(fw::Context{}, fw::Paths(fw::PathSet{}));
    made->set_command_handler([](fw::HostCall& call) {
      if (call.name == "echo") {
        call.reply(fw::Answer::success(call.args));
        return true;
      }
      if (call.name == "fail") {
        call.reply(fw::Answer::failure("失败: " + fw::dump_compact(call.args)));
        return true;
      }
      return false;
    });
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto page = std::make_shared<RecordingPage>();
  fw::route_frame(app(), page, text);
  if (page->frames.size() > 1) std::abort();  // one request, at most one answer
  std::vector<fw::ojson> answers;
  for (const auto& f : page->frames) {
    auto answer = kelvro::parse_json_limited_or_discarded(f, 1024);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("id") || !answer.contains("ok")) std::abort();
    answers.push_back(std::move(answer));
  }
  auto request = kelvro::parse_json_limited_or_discarded(text);
  if (!request.is_discarded() && request.is_object() && request.contains("id")) {
    if (answers.size() != 1 || answers[0]["id"] != request["id"]) std::abort();
  }
  return 0;
}
