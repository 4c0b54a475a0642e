// The model catalog: GET /api/models, and the price multiplier of a model in it.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerCatalogRoutes(Router& router);

// The tokenCostMultiplier of model id in the catalog this user sees (1 when it names none).
double multiplierOf(const Store& store, const User& user, const std::string& id);

}  // namespace kb
