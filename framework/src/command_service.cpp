/*
 * Runs a service's commands from two tables of handlers, one synchronous and one of coroutines,
 * and turns a handler's result or exception into an answer. The argument helpers throw
 * ServiceError for a missing or mistyped argument, which the same catch blocks are there to turn
 * into a failure answer.
 */
#include "kelvro/fw/command_service.hpp"

#include "kelvro/fw/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kelvro::fw {

namespace {

// Takes both parameters by value so that the coroutine owns them: CommandService::call returns
// before the handler finishes.
awaitable<void> run_async_handler(CommandService::Async fn, ServiceCall call) {
  Answer a;
  try {
    a = Answer::success(co_await fn(call));
  } catch (const std::exception& e) {
    a = Answer::failure(e.what());
  }
  call.reply(std::move(a));
}

}  // namespace

void CommandService::call(ServiceCall call) {
  // The synchronous table is searched first, so it wins if a name is in both.
  if (auto it = sync_.find(call.command); it != sync_.end()) {
    Answer a;
    try {
      a = Answer::success(it->second(call));
    } catch (const std::exception& e) {
      a = Answer::failure(e.what());
    }
    // Replying outside the try keeps an exception from the reply itself from causing a second
    // answer.
    call.reply(std::move(a));
    return;
  }
  if (auto it = async_.find(call.command); it != async_.end()) {
    asio::co_spawn(Runtime::get().executor(), run_async_handler(it->second, std::move(call)), asio::detached);
    return;
  }
  call.reply(Answer::failure(key_ + "." + call.command + " is not available in this build"));
}

std::string str_arg(const ServiceCall& c, const char* key) {
  auto it = c.args.find(key);
  if (it == c.args.end() || !it->is_string())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key + "` must be a string");
  return it->get<std::string>();
}

std::optional<std::string> opt_str_arg(const ServiceCall& c, const char* key) {
  auto it = c.args.find(key);
  // A missing argument and an explicit null both mean "not given"; another type still throws.
  if (it == c.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key + "` must be a string");
  return it->get<std::string>();
}

bool bool_arg(const ServiceCall& c, const char* key, bool dflt) {
  auto it = c.args.find(key);
  if (it == c.args.end() || it->is_null()) return dflt;
  if (!it->is_boolean())
    throw ServiceError(std::string("invalid args for command ") + c.command + ": `" + key + "` must be a boolean");
  return it->get<bool>();
}

}  // namespace kelvro::fw
