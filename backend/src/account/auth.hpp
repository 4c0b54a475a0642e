// Accounts: SMS sign-in, access and refresh tokens with rotation, the profile.
#pragma once

#include "http/router.hpp"
#include "store/store.hpp"

namespace kb {

// The user of the request's bearer token; throws a 401 ApiError otherwise.
User& authenticate(Store& store, const Request& req);

// The phone of the account a request comes from, without checking that it may act:
// the bearer token's owner (expired tokens included), else the body's refresh token's
// owner, else the body's "phone" (sign-in requests). Empty when none names an account.
std::string requestPhone(Store& store, const Request& req, const json& body);

ordered_json userJson(const User& user, bool withAdminFlag);

void registerAuthRoutes(Router& router);

// Control operations. A selector names one token ("accessToken"/"refreshToken"),
// every token of one account ("phone"), or all of them ("all": true).
int expireAccessTokens(Store& store, const json& selector);
int revokeRefreshTokens(Store& store, const json& selector);

}  // namespace kb
