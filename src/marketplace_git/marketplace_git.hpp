#pragma once
// Marketplace manifests fetched with git.
#include "command.hpp"

namespace kelvro {

awaitable<ojson> marketplace_check_git(Invocation& inv);
awaitable<ojson> marketplace_git_fetch(Invocation& inv);

}  // namespace kelvro
