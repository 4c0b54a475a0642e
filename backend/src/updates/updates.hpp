// Application updates (the front end's offer and the updater's release
// description on one path) and the Python runtime manifest with its archive.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerUpdateRoutes(Router& router);

// Checks a release definition (control API, --publish-update) and adds it.
ordered_json publishRelease(Store& store, const json& definition);
ordered_json releaseJson(const Store& store, const Release& release);

// Loads the runtime archive served at /api/runtime/archive/linux-x86_64.zip.
bool loadRuntimeArchive(Store& store, const std::string& path);

inline constexpr const char* kRuntimePlatform = "linux-x86_64";

}  // namespace kb
