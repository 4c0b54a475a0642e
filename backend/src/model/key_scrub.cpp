#include "model/key_scrub.hpp"

#include "model/upstream_config.hpp"

namespace kb {

namespace {

// The longest end of `text` that is the start of a key (but not a whole key).
std::size_t keyStartAtEnd(std::string_view text, const std::vector<std::string>& keys) {
  std::size_t longest = 0;
  for (const auto& key : keys) {
    for (std::size_t n = std::min(key.size() - 1, text.size()); n > longest; --n) {
      if (text.substr(text.size() - n) == std::string_view(key).substr(0, n)) {
        longest = n;
        break;
      }
    }
  }
  return longest;
}

std::string kindOf(const std::string& stream) { return stream.rfind("tool:", 0) == 0 ? "tool" : stream; }

}  // namespace

std::string KeyRedactor::push(std::string_view piece) {
  std::string text = redactKeys(held_ + std::string(piece), *keys_);
  std::size_t hold = keyStartAtEnd(text, *keys_);
  held_ = text.substr(text.size() - hold);
  text.resize(text.size() - hold);
  return text;
}

std::string KeyRedactor::flush() {
  std::string rest = std::move(held_);
  held_.clear();
  return rest;
}

KeyRedactor& EventRedactor::stream(const std::string& name) {
  auto it = streams_.find(name);
  if (it == streams_.end()) {
    it = streams_.emplace(name, KeyRedactor(&keys_)).first;
    order_.push_back(name);
  }
  return it->second;
}

void EventRedactor::flushExcept(const std::string& kind, std::vector<StreamEvent>& out) {
  for (const auto& name : order_) {
    KeyRedactor& s = streams_.at(name);
    if (!s.holding() || kindOf(name) == kind) continue;
    std::string rest = s.flush();
    if (name == "text" || name == "reasoning")
      out.push_back({name, {{"text", rest}}, false});
    else
      out.push_back({"tool_call", {{"id", name.substr(5)}, {"argumentsPartial", rest}}, false});
  }
}

void EventRedactor::flush(std::vector<StreamEvent>& out) { flushExcept("", out); }

void EventRedactor::push(StreamEvent event, std::vector<StreamEvent>& out) {
  if (keys_.empty()) {
    out.push_back(std::move(event));
    return;
  }
  if (event.name == "text" || event.name == "reasoning") {
    flushExcept(event.name, out);
    std::string text = stream(event.name).push(event.data.value("text", std::string()));
    if (!text.empty()) out.push_back({event.name, {{"text", text}}, event.pauseAfter});
    return;
  }
  if (event.name == "tool_call") {
    flushExcept("tool", out);
    std::string id = redactKeys(event.data.value("id", std::string()), keys_);
    bool first = !streams_.count("tool:" + id);
    json data = {{"id", id}};
    if (event.data.contains("name")) data["name"] = redactKeys(event.data["name"].get<std::string>(), keys_);
    std::string args = stream("tool:" + id).push(event.data.value("argumentsPartial", std::string()));
    if (!args.empty()) data["argumentsPartial"] = args;
    if (first || data.size() > 1) out.push_back({"tool_call", data, event.pauseAfter});
    return;
  }
  flush(out);
  out.push_back(std::move(event));
}

}  // namespace kb
