// The arguments of `fetch` as a page sends them, one call after another against the texts one
// page keeps: the body in pieces joined, texts kept and named. The input is a JSON list of
// argument objects (or one object). So that the bounds are reached with short inputs, a text
// "#<n>" stands for n bytes (at most 20 MiB, 100 MiB in all the texts of one input): a body
// past the bound must be refused before it is joined (a joined 2 GB body, of one text named
// many times, would pass the time and memory limits of the run).
//
// Checked for every call: it answers a body or a ServiceError, nothing else; a body is within
// the bound; the kept texts stay within theirs; and a refused call keeps nothing.
#include "http/http_wire.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/json_limits.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fw = kelvro::fw;
namespace wire = kelvro::fw::http_wire;

namespace {

constexpr std::size_t kMaxStandIn = 20u << 20;

// Replaces every text "#<n>" in `v` by n bytes, while `room` lasts.
void expand(fw::ojson& v, std::size_t& room) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() < 2 || s.size() > 9 || s[0] != '#' || s.find_first_not_of("0123456789", 1) != std::string::npos)
      return;
    const auto n = std::stoull(s.substr(1));
    if (n > kMaxStandIn || n > room) return;
    room -= n;
    v = std::string(n, 'x');
    return;
  }
  if (v.is_array() || v.is_object())
    for (auto& child : v) expand(child, room);
}

void one_call(const fw::ojson& args, wire::KeptTexts& kept) {
  const std::size_t texts = kept.size(), bytes = kept.bytes();
  try {
    auto spec = wire::parse_fetch_args(args);
    wire::read_fetch_body(args, spec, &kept);
    if (spec.body && spec.body->size() > wire::kMaxBodyBytes) std::abort();
  } catch (const fw::ServiceError&) {
    if (kept.size() != texts || kept.bytes() != bytes) std::abort();  // a refused call keeps nothing
  }
  if (kept.size() > wire::KeptTexts::kKeptTexts || kept.bytes() > wire::KeptTexts::kKeptBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = kelvro::parse_json_limited_or_discarded(std::string(reinterpret_cast<const char*>(data), size));
  if (input.is_discarded()) return 0;
  std::size_t room = 5 * kMaxStandIn;
  expand(input, room);
  wire::KeptTexts kept;
  if (input.is_object()) {
    one_call(input, kept);
  } else if (input.is_array()) {
    for (const auto& args : input)
      if (args.is_object()) one_call(args, kept);
  }
  return 0;
}
