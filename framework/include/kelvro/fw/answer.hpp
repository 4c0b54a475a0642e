#pragma once
#include "kelvro/fw/json.hpp"

#include <functional>
#include <string>

namespace kelvro::fw {

// One answer to one call: a JSON value, or an error text.
struct Answer {
  bool ok = true;
  ojson value;
  std::string error;

  static Answer success(ojson v) { return Answer{true, std::move(v), {}}; }
  static Answer failure(std::string e) { return Answer{false, nullptr, std::move(e)}; }
};

// Delivers the answer of one call; callable from any thread, exactly once.
using ReplyFn = std::function<void(Answer)>;

}  // namespace kelvro::fw
