#include "lsp.hpp"

namespace kelvro {

awaitable<ojson> lsp_start(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> lsp_send(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  (void)inv.arg<std::string>("json");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> lsp_stop(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("id");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
