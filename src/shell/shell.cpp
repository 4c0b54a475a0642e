#include "shell.hpp"

namespace kelvro {

awaitable<ojson> shell_exec(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> shell_cancel(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> shell_cleanup(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
