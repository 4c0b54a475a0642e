// The test control API under "/__control/", open only with the token given by
// --control-token (header "X-Kelvro-Control-Token").
#pragma once

#include "http/router.hpp"

namespace kb {

// The handler for every "/__control/" request.
Router::Handler makeControlHandler();

json requestRecordJson(const RequestRecord& record);

// Clears the test switches; with all, also the accounts, orders and catalog.
void resetStore(Store& store, bool all);

}  // namespace kb
