/*
 * Looks up catalog tiers and ends lapsed ones; currentTier edits the user, so call it before
 * reading tierCode.
 */
#include "account/tiers.hpp"

#include "util/util.hpp"

namespace kb {

const TierDef& tierOf(const std::string& code) {
  for (const auto& t : kTiers)
    if (code == t.code) return t;
  return kTiers[0];
}

std::string currentTier(User& user) {
  // The times are compared as text, which follows time order because both use the same ISO form. A
  // paid tier without an end date does not lapse.
  if (user.tierCode != "free" && user.tierExpiresAt && *user.tierExpiresAt < isoNow()) {
    user.tierCode = "free";
    user.tierExpiresAt.reset();
  }
  return user.tierCode;
}

}  // namespace kb
