// Routing, the reply envelope, and the per-request context handed to handlers.
#pragma once

#include "http/http.hpp"
#include "store/store.hpp"
#include "util/util.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kb {

// Thrown by handlers; becomes a failure envelope.
struct ApiError : std::runtime_error {
  ApiError(unsigned status, std::string message, std::optional<std::string> code = std::nullopt,
           std::optional<double> retryAfterSeconds = std::nullopt)
      : std::runtime_error(message), status(status), code(std::move(code)), retryAfterSeconds(retryAfterSeconds) {}
  unsigned status;
  std::optional<std::string> code;
  std::optional<double> retryAfterSeconds;
};

std::string dumpJson(const json& value);
std::string dumpJson(const ordered_json& value);

Response jsonResponse(unsigned status, const std::string& body);
Response envelope(const json& data, const std::string& message = "ok");
inline Response envelope(std::nullptr_t, const std::string& message = "ok") { return envelope(json(nullptr), message); }
Response envelope(const ordered_json& data, const std::string& message = "ok");
Response failure(unsigned status, const std::string& message, std::optional<std::string> code = std::nullopt,
                 std::optional<double> retryAfterSeconds = std::nullopt);

struct Ctx {
  Ctx(Exchange& ex, Store& store, std::vector<std::string> params) : ex(ex), store(store), params(std::move(params)) {}
  Exchange& ex;
  Store& store;
  std::vector<std::string> params;  // decoded path parameters in order

  const Request& req() const { return ex.request(); }
  // The body parsed as JSON; a body that is no JSON is answered with 400.
  const json& body();
  bool hasBody() const { return !trim(ex.request().body).empty(); }
  // The signed-in user of the bearer token, or a 401 failure.
  User& user();
  // The signed-in user, who must be an administrator (403 otherwise).
  User& admin();
  // 402 when the quota switch covers this path.
  void meter();

 private:
  std::optional<json> body_;
};

// Reads a required text field of a JSON object.
std::string requireString(const json& obj, const char* key, const std::string& message);
// Reads an optional text field: absent or null gives nullopt, another type a 400 with message.
std::optional<std::string> optionalString(const json& obj, const char* key, const std::string& message);
// The text of a field when it is one, else the fallback (for lenient reading of bodies).
std::string stringOr(const json& obj, const char* key, const std::string& fallback = {});

class Router {
 public:
  using Handler = std::function<awaitable<void>(Ctx&)>;
  using SyncHandler = std::function<Response(Ctx&)>;

  void add(const std::string& method, const std::string& pattern, Handler handler);
  void addSync(const std::string& method, const std::string& pattern, SyncHandler handler);

  // Answers one request: control paths, scripted replies, then the routes.
  awaitable<void> dispatch(Exchange& ex, Store& store);
  // Only the routes of this router (404/405 envelopes for the rest).
  awaitable<void> route(Exchange& ex, Store& store);

  void setControl(Handler control) { control_ = std::move(control); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{}" marks a parameter
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler control_;
};

// Splits a path into percent-decoded segments.
std::vector<std::string> pathSegments(const std::string& path);

}  // namespace kb
