// Scripted replies queued through the control API: the next matching request gets
// the script's steps instead of the normal answer.
#pragma once

#include "http/http.hpp"
#include "store/store.hpp"

#include <optional>

namespace kb {

// Checks a script definition from the control API and queues it; answers its id.
std::uint64_t queueScript(Store& store, const json& definition);
json scriptJson(const Script& script);

// Takes (consumes one use of) the first queued script matching the request; `phone` is
// the account the request comes from (empty: none).
std::optional<Script> takeScript(Store& store, const Request& req, const std::optional<std::string>& kind,
                                 const std::string& phone);

// Plays a script. Answers false when the request should go on to its normal
// handler (a "default" step, or steps that ended before any reply was sent).
awaitable<bool> runScript(Exchange& ex, const Script& script, const Store& store);

// Text of a chat message: its content text, or its text blocks joined.
std::string messageText(const json& message);
// Text of the last message with the role "user".
std::string lastUserText(const json& body);

// "event: <name>\ndata: <json>\n\n"
std::string sseEvent(const std::string& name, const json& data);
HeaderList sseHeaders();

}  // namespace kb
