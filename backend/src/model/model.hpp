// The model stream: recognising what kind of request the front end sent, and the
// built-in answers (a Markdown demo for chat turns, parsable defaults for side jobs).
#pragma once

#include "http/router.hpp"

#include <string>
#include <vector>

namespace kb {

// One of: "main", "subagent", "title", "summary", "memory_extraction",
// "consolidation", "library_summary", "web_extraction", "animation_writer",
// "animation_director", "other".
std::string classifyRequestKind(const json& body);

struct StreamEvent {
  std::string name;
  json data;
  bool pauseAfter = true;  // the chunk delay follows this event
};

// The default answer to a model request of the given kind.
std::vector<StreamEvent> defaultAnswer(const std::string& kind, const json& body);

void registerModelRoutes(Router& router);

}  // namespace kb
