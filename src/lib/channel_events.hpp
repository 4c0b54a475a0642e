#pragma once
// Helpers shared by the modules that stream a child's output to a page.
#include "command.hpp"

#include <chrono>

namespace kelvro {

// Holds a reader back while the page has more than `limit` bytes queued, so a fast child
// meets back-pressure from its pipe instead of growing the host's memory. A page that is gone
// holds nothing back.
inline awaitable<void> wait_for_page(const fw::Channel& ch, std::size_t limit) {
  while (ch.backlog() > limit && ch.page_alive()) co_await fw::sleep_for(std::chrono::milliseconds(1));
}

// An internally tagged event record {"type": type, key: value}.
inline ojson tagged_event(const char* type, const char* key, ojson value) {
  ojson ev = ojson::object();
  ev["type"] = type;
  ev[key] = std::move(value);
  return ev;
}

}  // namespace kelvro
