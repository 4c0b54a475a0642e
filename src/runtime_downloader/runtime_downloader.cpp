#include "runtime_downloader.hpp"

namespace kelvro {

awaitable<ojson> download_runtime(Invocation& inv) {
  (void)inv.arg<std::string>("url");
  (void)inv.arg<std::string>("sha256");
  (void)inv.arg<std::uint64_t>("expectedSizeBytes");
  (void)inv.channel("onEvent");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
