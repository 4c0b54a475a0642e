#include "marketplace_git.hpp"

namespace kelvro {

awaitable<ojson> marketplace_check_git(Invocation& inv) {
  not_available_yet(inv);
  co_return nullptr;
}

awaitable<ojson> marketplace_git_fetch(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
