#include "mcp.hpp"

namespace kelvro {

awaitable<ojson> mcp_spawn(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> mcp_write(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  (void)inv.arg<std::string>("line");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> mcp_get_stderr(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> mcp_close(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
