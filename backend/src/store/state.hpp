// Keeping accounts, tokens (by digest), orders, usage, plugins, the blocklist and
// releases across restarts in one JSON file (--state FILE).
#pragma once

#include "store/store.hpp"

#include <string>

namespace kb {

// Loads the file into the store. Answers false when the file does not exist;
// throws std::runtime_error when it exists but cannot be read or parsed.
bool loadState(Store& store, const std::string& path);
// Writes the file through a temporary file and a rename.
void saveState(const Store& store, const std::string& path);

}  // namespace kb
