// The stand-in's reading of a model service's event stream: the bytes arrive in pieces of a
// size the first byte picks, go through the line reader (with a small line cap), the chunk
// mapper and the key redactor. Whatever the bytes:
//   - no event's data is longer than the cap, and after the cap is passed nothing more comes;
//   - no text stream of the page (answer, reasoning, one call's arguments), no call id or name
//     holds the key, even where the key was split over pieces;
//   - every event the page would get can be written as SSE.
#include "control/script.hpp"
#include "http/json_input.hpp"
#include "model/key_scrub.hpp"
#include "model/upstream.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kCap = 4096;
const std::string kKey = "sk-fuzz-3c7e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  kb::SseDataReader reader(kCap);
  kb::ChunkMapper mapper;
  kb::EventRedactor redactor({kKey});
  std::vector<kb::StreamEvent> events;
  auto take = [&](std::vector<std::string>& datas) {
    for (const auto& d : datas) {
      if (d.size() > kCap) std::abort();
      auto chunk = kb::parseJsonInput(d);
      if (!chunk || !chunk->is_object()) continue;
      std::vector<kb::StreamEvent> mapped;
      mapper.feed(*chunk, mapped);
      for (auto& ev : mapped) redactor.push(std::move(ev), events);
    }
    datas.clear();
  };
  std::vector<std::string> datas;
  for (std::size_t at = 0; at < in.size(); at += step) {
    const bool wasTooLong = reader.tooLong();
    reader.push(in.substr(at, step), datas);
    if (wasTooLong && !datas.empty()) std::abort();
    take(datas);
  }
  reader.end(datas);
  take(datas);
  redactor.flush(events);
  mapper.finish(events);

  std::map<std::string, std::string> streams;
  for (const auto& e : events) {
    const kb::json& d = e.data;
    if (e.name == "text" || e.name == "reasoning") streams[e.name] += d.value("text", std::string());
    if (e.name == "tool_call") {
      const std::string id = d.value("id", std::string());
      if (id.find(kKey) != std::string::npos || d.value("name", std::string()).find(kKey) != std::string::npos)
        std::abort();
      streams["tool:" + id] += d.value("argumentsPartial", std::string());
    }
    (void)kb::sseEvent(e.name, e.data);
  }
  for (const auto& [name, text] : streams)
    if (text.find(kKey) != std::string::npos) std::abort();
  return 0;
}
