#pragma once
// A framework service ("sql", "fs", "window", ...). The router checks the grant table before
// a command reaches its service; scoped arguments are checked by the service on entry,
// before it does any work.
#include "kelvro/fw/answer.hpp"
#include "kelvro/fw/page.hpp"

#include <string>
#include <string_view>

namespace kelvro::fw {

class App;

struct ServiceCall {
  std::string command;  // "select", "read_text_file", ...
  ojson args;           // one JSON object, camelCase keys
  PagePtr page;
  App* app = nullptr;
  ReplyFn reply;  // exactly once, from any thread
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view key() const = 0;
  // Called on the event-loop thread; may answer later from another thread.
  virtual void call(ServiceCall call) = 0;
};

// Error text of a refused scoped argument, in the framework's words.
std::string scope_refusal(std::string_view what, std::string_view value);

// Error text of a service command that the window's grants do not name.
std::string not_granted_refusal(std::string_view service, std::string_view command, std::string_view window);

}  // namespace kelvro::fw
