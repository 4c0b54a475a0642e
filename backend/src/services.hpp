// Model catalog, embeddings, web search, vision, image generation, usage, tiers
// and payment orders.
#pragma once

#include "router.hpp"

namespace kb {

void registerServiceRoutes(Router& router);

// The most tokens one call is believed to use: what a service claims is clamped to 0..this, so
// a wild count can neither overflow the windows' sums nor book nothing.
constexpr std::int64_t kMaxCallTokens = 100'000'000;

// Books one metered call on the user's account (counts clamped to 0..kMaxCallTokens).
void recordUsage(Store& store, User& user, const std::string& source, const std::string& model,
                 std::int64_t inputTokens, std::int64_t outputTokens, std::int64_t cachedReadTokens);

// Deterministic embedding: hashed character n-grams, L2-normalised.
std::vector<double> embedText(const std::string& text);
constexpr int kEmbeddingDimension = 256;

ordered_json defaultModels();

// Control: moves an order to "paid", "expired" or "cancelled".
ordered_json setOrderStatus(Store& store, const std::string& orderNo, const std::string& status);
ordered_json orderJson(const Order& order);

// Control: adds usage history to an account ({phone, records}); all records are
// checked before any is added.
ordered_json addUsageHistory(Store& store, const json& body);
// Control: sets an account's tier, its end and optionally the pack balance.
ordered_json setUserTier(Store& store, const json& body);

}  // namespace kb
