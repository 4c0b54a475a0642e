// What the user reads when a model service fails: one Chinese sentence naming the model, what
// happened and what to do, then the service's own words (its error message, an HTML page's
// title), the keys replaced, on one line, cut to 200 characters. Also whether the page may try
// again, and the code it gets.
#pragma once

#include "model/upstream_config.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

// What went wrong, as far as the stand-in saw it.
struct UpstreamOutcome {
  long status = 0;                   // the service's HTTP status; 0 when no reply came
  std::string body;                  // the reply's body (or the error object of a stream chunk)
  CURLcode curlCode = CURLE_OK;      // the transfer's result when no reply came
  std::string curlText;              // curl's text for it
  bool connected = false;            // a connection was made (no: refused, unresolved, timed out)
  std::optional<double> retryAfter;  // the reply's Retry-After, in seconds
};

struct UpstreamFailure {
  // The page retries what may pass (a 503 of ours); the rest is one `error` event it shows.
  bool retryable = false;
  std::string code;  // retryable: the envelope's errorCode; else the error event's code
  std::string message;
  std::optional<double> retryAfterSeconds;  // the wait the page keeps before its next try
};

// The longest wait before a try that a service's Retry-After may ask of the page.
constexpr double kMaxRetryAfterSeconds = 10;

// The service's own words about a failure: `error.message`, `message`, `detail[].msg`, an HTML
// page's <title>, or the text; keys replaced, whitespace on one line, nothing the page's failure
// classifier would read as another class, at most 200 characters.
std::string serviceSaid(std::string_view body, const std::vector<std::string>& keys);

// A text on one line, safe to relay: keys replaced, line breaks and runs of blanks as one
// blank, and "HTTP" followed by a status written "HTTP-": the page sorts failures by that.
std::string relayableText(std::string_view text, const std::vector<std::string>& keys);

// "模型「<display name>」": how the texts name a chat model.
std::string modelWho(const std::string& displayName);

// Sorts a failed request into what the page gets; `who` names the model in the texts.
UpstreamFailure classifyFailure(const std::string& who, const Upstream& upstream, const UpstreamOutcome& outcome,
                                const std::vector<std::string>& keys);

// A Retry-After header value (seconds, or an HTTP date) as seconds from now.
std::optional<double> parseRetryAfter(std::string_view value);

}  // namespace kb
