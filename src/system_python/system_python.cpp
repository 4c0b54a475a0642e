#include "system_python.hpp"

namespace kelvro {

awaitable<ojson> system_python_probe(Invocation& inv) {
  not_available_yet(inv);
  co_return nullptr;
}

}  // namespace kelvro
