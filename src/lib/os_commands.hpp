#pragma once
// Opening, revealing and granting paths.
#include "command.hpp"

namespace kelvro {

// {success, error, openedPath}: the answer of open_path and reveal_in_folder.
ojson open_path_result(bool success, std::optional<std::string> error, std::optional<std::string> opened);

ojson open_path(Invocation& inv);
ojson reveal_in_folder(Invocation& inv);
ojson workdir_allow_path(Invocation& inv);

}  // namespace kelvro
