// The tiers and token packs on sale, and the tier an account is on now.
#pragma once

#include "store/store.hpp"

#include <cstdint>
#include <string>

namespace kb {

struct TierDef {
  const char* code;
  const char* name;
  std::int64_t quota5h, quota7d, monthly, yearly;
  bool purchasable;
};
inline constexpr TierDef kTiers[] = {{"free", "免费", 200000, 2000000, 0, 0, false},
                                     {"plus", "Plus", 1000000, 10000000, 2900, 29000, true},
                                     {"pro", "Pro", 5000000, 50000000, 9900, 99000, true}};
struct PackDef {
  const char* code;
  const char* name;
  std::int64_t priceCents, tokens;
};
inline constexpr PackDef kPacks[] = {{"pack_small", "小算力包", 990, 1000000},
                                     {"pack_large", "大算力包", 4900, 6000000}};

// The tier of that code; a code the catalog does not sell gets the free one.
const TierDef& tierOf(const std::string& code);

// The tier in force: a paid tier falls back to "free" once it has run out.
std::string currentTier(User& user);

}  // namespace kb
