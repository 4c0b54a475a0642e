// The official plugin catalog: listing, detail, archive download, install report,
// update check, the blocklist, and the administration endpoints behind them.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerMarketplaceRoutes(Router& router);

// Adds the demo plugins of a fresh server.
void seedPlugins(Store& store);

// Adds a plugin from archive bytes, reading name and version from its manifest.json.
// Throws a 400 ApiError when the archive or its manifest is unusable.
Plugin& addPluginArchive(Store& store, std::string zip, const std::string& status);
// Control: builds an archive from {name, version, files, manifest, ...} or takes {zipBase64}.
Plugin& publishPlugin(Store& store, const json& definition);
ordered_json pluginRecordJson(const Plugin& plugin);

// Checks one blocklist entry {pluginName, versionGlob, reason}; throws a 400 ApiError.
BlockEntry validatedBlockEntry(const json& body);

}  // namespace kb
