#include "file_history_export.hpp"

namespace kelvro {

awaitable<ojson> file_history_export_bundle(Invocation& inv) {
  (void)inv.arg<ojson>("args");
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
