#include "sidecar.hpp"

namespace kelvro {

awaitable<ojson> sidecar_start(Invocation& inv) {
  (void)inv.arg<std::string>("pythonExe");
  (void)inv.arg<std::string>("hostMain");
  (void)inv.arg<std::string>("packagesBase");
  (void)inv.arg<std::string>("packagesExtra");
  (void)inv.arg<std::string>("conversationsRoot");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_stop(Invocation& inv) {
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_call(Invocation& inv) {
  (void)inv.arg<std::string>("method");
  (void)inv.arg<ojson>("extra");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_call_streaming(Invocation& inv) {
  (void)inv.channel("onEvent");
  (void)inv.arg<std::string>("method");
  (void)inv.arg<ojson>("extra");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_send_cancel(Invocation& inv) {
  (void)inv.arg<std::uint64_t>("targetId");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_send_host_response(Invocation& inv) {
  (void)inv.arg<ojson>("input");
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> sidecar_subscribe_host_requests(Invocation& inv) {
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
