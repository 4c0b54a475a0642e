#pragma once
// Base of the services: a table of commands, each run on the event-loop thread (sync) or as a
// task on the runtime (async). A handler answers by returning a value or throwing an
// exception whose text becomes the error.
#include "kelvro/fw/runtime.hpp"
#include "kelvro/fw/service.hpp"

#include <functional>
#include <map>
#include <string>

namespace kelvro::fw {

// Throw from a handler to fail the call with exactly this text.
struct ServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandService : public Service {
 public:
  using Sync = std::function<ojson(ServiceCall&)>;
  using Async = std::function<awaitable<ojson>(ServiceCall&)>;

  explicit CommandService(std::string key) : key_(std::move(key)) {}
  std::string_view key() const override { return key_; }
  void call(ServiceCall call) override;

 protected:
  void on(std::string command, Sync fn) { sync_[std::move(command)] = std::move(fn); }
  void on_async(std::string command, Async fn) { async_[std::move(command)] = std::move(fn); }

 private:
  std::string key_;
  std::map<std::string, Sync> sync_;
  std::map<std::string, Async> async_;
};

// Argument helpers for service handlers (camelCase keys of one JSON object).
std::string str_arg(const ServiceCall& c, const char* key);
std::optional<std::string> opt_str_arg(const ServiceCall& c, const char* key);
bool bool_arg(const ServiceCall& c, const char* key, bool dflt);

}  // namespace kelvro::fw
