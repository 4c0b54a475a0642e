// GET /api/usage and its history reads; booking a metered call; the control API's usage
// history and tier changes.
#pragma once

#include "http/router.hpp"

namespace kb {

void registerUsageRoutes(Router& router);

// The most tokens one call is believed to use: what a service claims is clamped to 0..this, so
// a wild count can neither overflow the windows' sums nor book nothing.
constexpr std::int64_t kMaxCallTokens = 100'000'000;

// Books one metered call on the user's account (counts clamped to 0..kMaxCallTokens).
void recordUsage(Store& store, User& user, const std::string& source, const std::string& model,
                 std::int64_t inputTokens, std::int64_t outputTokens, std::int64_t cachedReadTokens);

// Control: adds usage history to an account ({phone, records}); all records are
// checked before any is added.
ordered_json addUsageHistory(Store& store, const json& body);
// Control: sets an account's tier, its end and optionally the pack balance.
ordered_json setUserTier(Store& store, const json& body);

}  // namespace kb
