/*
 * Signs people in by a phone code and keeps their sessions as random tokens. The path is sendSms,
 * which stores a code under the phone, then verify, which consumes it, finds or creates the user
 * and issues an access and refresh token pair. The Store's maps are keyed by the SHA-256 of each
 * token, so a presented token is hashed before lookup and its plain text appears only in the
 * reply. Each access record also holds the hash of the refresh token issued with it, which lets
 * logout drop the pair.
 */
#include "account/auth.hpp"

#include "util/util.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <iostream>
#include <regex>

namespace kb {

namespace {

constexpr std::int64_t kCodeLifetimeMs = 5 * 60 * 1000;
// The fifth failed try erases the stored code; a try after the code has run out counts as failed
// too.
constexpr int kMaxCodeAttempts = 5;

std::string randomDigits(int n) {
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("random source failed");
    // Bytes 250 to 255 are thrown away because 256 is not a multiple of 10: the 250 kept values
    // give each digit exactly 25 bytes, so none is favoured. Byte 137 gives '7'.
    if (b < 250) out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

struct Issued {
  std::string access;
  std::string refresh;
};

// Only the refresh record carries the device id; refresh copies it from there into the next pair.
Issued issueTokens(Store& store, const std::string& userId, const std::string& deviceId) {
  Issued t{"at_" + randomHex(24), "rt_" + randomHex(24)};
  std::int64_t now = nowMs();
  std::string refreshHash = sha256Hex(t.refresh);
  store.accessTokens[sha256Hex(t.access)] = AccessToken{userId, refreshHash, now, false};
  store.refreshTokens[refreshHash] = RefreshToken{userId, deviceId, now};
  store.changed();
  return t;
}

// The trimmed phone is what keys smsCodes and the accounts, so sendSms and verify must both get it
// from here to meet on the same entry.
std::string phoneOf(const json& body) {
  std::string phone = trim(requireString(body, "phone", "缺少手机号"));
  if (!isValidPhone(phone)) throw ApiError(400, "手机号格式不正确", "InvalidPhone");
  return phone;
}

Response sendSms(Ctx& ctx) {
  Store& store = ctx.store;
  std::string phone = phoneOf(ctx.body());
  std::int64_t now = nowMs();
  auto it = store.smsCodes.find(phone);
  // An interval of 0 turns the limit off. The wait is measured from the stored code, so after
  // verify has erased it a new one can be sent at once.
  if (it != store.smsCodes.end() && store.options.smsIntervalSeconds > 0) {
    std::int64_t waitMs = it->second.sentAtMs + store.options.smsIntervalSeconds * 1000LL - now;
    if (waitMs > 0) {
      // Rounds up so that a client waiting this long is not refused again: 47001 ms left is
      // reported as 48 seconds, and 1 ms as 1.
      std::int64_t secs = (waitMs + 999) / 1000;
      throw ApiError(429, "验证码发送太频繁,请 " + std::to_string(secs) + " 秒后再试", "RateLimited",
                     static_cast<double>(secs));
    }
  }
  std::string code = store.options.smsCode ? *store.options.smsCode : randomDigits(6);
  // Overwrites any earlier code for this phone and starts its failed count at 0.
  store.smsCodes[phone] = SmsCode{code, now, now + kCodeLifetimeMs, 0};
  // This stand-in has no SMS gateway: the code is delivered on standard error.
  std::cerr << "[sms] " << phone << " 验证码 " << code << "\n" << std::flush;
  ordered_json data;
  data["sent"] = true;
  data["expiresInSeconds"] = kCodeLifetimeMs / 1000;
  return envelope(data, "验证码已发送");
}

Response verify(Ctx& ctx) {
  Store& store = ctx.store;
  const json& body = ctx.body();
  std::string phone = phoneOf(body);
  std::string code = trim(requireString(body, "code", "缺少验证码"));
  static const std::regex sixDigits("^[0-9]{6}$");
  // A malformed code is refused before the stored one is looked at, so it uses up no try.
  if (!std::regex_match(code, sixDigits)) throw ApiError(400, "验证码格式不正确", "InvalidCode");
  std::string deviceId;
  // The device id is optional: a missing or non-string value leaves it empty instead of failing
  // the sign-in.
  if (body.contains("deviceId") && body["deviceId"].is_string()) deviceId = body["deviceId"].get<std::string>();

  std::int64_t now = nowMs();
  bool accepted = false;
  auto it = store.smsCodes.find(phone);
  if (it != store.smsCodes.end()) {
    if (it->second.expiresAtMs >= now && constantTimeEquals(it->second.code, code)) {
      accepted = true;
    } else if (++it->second.failedAttempts >= kMaxCodeAttempts) {
      store.smsCodes.erase(it);  // too many wrong tries: a new code must be sent
      // The erase made the iterator invalid, and the check after the code test reads it again, so
      // it is set to end here.
      it = store.smsCodes.end();
    }
  }
  if (!accepted && store.options.smsCode && constantTimeEquals(*store.options.smsCode, code)) accepted = true;
  if (!accepted) throw ApiError(400, "验证码错误或已过期", "InvalidCode");
  // A code signs in once. The iterator can be end even on success, because a configured smsCode is
  // accepted without a stored entry.
  if (it != store.smsCodes.end()) store.smsCodes.erase(it);

  User* user = store.userByPhone(phone);
  if (!user) {
    char idBuf[32];
    // Six digits is a minimum width: number 7 gives usr_000007 and 1234567 gives usr_1234567.
    std::snprintf(idBuf, sizeof idBuf, "usr_%06llu", static_cast<unsigned long long>(store.nextUserNo++));
    User u;
    u.id = idBuf;
    u.phone = phone;
    u.createdAt = isoTime(now);
    // The admin list is consulted only when the account is created; later sign-ins leave the flag
    // as it is.
    for (const auto& a : store.options.admins)
      if (a == phone) u.isAdmin = true;
    store.userIdByPhone[phone] = u.id;
    // Points at the stored user, not the local copy, so the login time set below is kept.
    user = &store.usersById.emplace(u.id, u).first->second;
  }
  user->lastLoginAt = isoTime(now);
  // This also calls store.changed(), which covers the new account and the login time set above, so
  // it has to come after them.
  Issued t = issueTokens(store, user->id, deviceId);
  ordered_json data;
  data["accessToken"] = t.access;
  data["refreshToken"] = t.refresh;
  data["user"] = userJson(*user, false);
  return envelope(data, "登录成功");
}

Response refresh(Ctx& ctx) {
  Store& store = ctx.store;
  std::string token = requireString(ctx.body(), "refreshToken", "缺少 refreshToken");
  std::string hash = sha256Hex(token);
  auto it = store.refreshTokens.find(hash);
  if (it == store.refreshTokens.end() || !store.userById(it->second.userId)) {
    throw ApiError(401, "登录已过期,请重新登录", "RefreshTokenInvalid");
  }
  // Copied because the erase below destroys the record while its user and device are still needed
  // for the new pair.
  RefreshToken old = it->second;
  // Rotation: the presented refresh token is spent; a second use is refused.
  store.refreshTokens.erase(it);
  Issued t = issueTokens(store, old.userId, old.deviceId);
  ordered_json data;
  data["accessToken"] = t.access;
  data["refreshToken"] = t.refresh;
  return envelope(data);
}

Response logout(Ctx& ctx) {
  Store& store = ctx.store;
  // The body is optional. The conditional makes a temporary, which the const reference keeps alive
  // until the function returns.
  const json& body = ctx.hasBody() ? ctx.body() : json::object();
  if (body.is_object() && body.contains("refreshToken") && body["refreshToken"].is_string()) {
    std::string hash = sha256Hex(body["refreshToken"].get<std::string>());
    // An unknown or already spent token changes nothing, and the reply is still a success.
    if (store.refreshTokens.erase(hash) > 0) {
      for (auto a = store.accessTokens.begin(); a != store.accessTokens.end();) {
        // Access tokens are keyed by their own hash, so finding those of this refresh token takes
        // a full scan. Taking the iterator that erase returns keeps the loop valid.
        a = a->second.refreshHash == hash ? store.accessTokens.erase(a) : std::next(a);
      }
      store.changed();
    }
  }
  return envelope(nullptr, "已退出登录");
}

Response me(Ctx& ctx) { return envelope(userJson(ctx.user(), true)); }

}  // namespace

// Every refusal is a 401, but only a known token that has run out gets the code TokenExpired, so a
// client can tell it from an unknown one.
User& authenticate(Store& store, const Request& req) {
  auto header = req.header("Authorization");
  if (!header || !startsWith(*header, "Bearer ")) throw ApiError(401, "未登录或登录已过期", "Unauthorized");
  std::string token = trim(header->substr(7));
  if (token.empty()) throw ApiError(401, "未登录或登录已过期", "Unauthorized");
  auto it = store.accessTokens.find(sha256Hex(token));
  if (it == store.accessTokens.end()) throw ApiError(401, "未登录或登录已过期", "Unauthorized");
  AccessToken& at = it->second;
  // Age is checked on use, and the mark then stays, so raising the limit later does not revive the
  // token. With a limit of 60 seconds, an age of 60000 ms passes and 60001 ms does not. A limit of
  // 0 means no expiry by age.
  if (!at.expired && store.options.accessTtlSeconds > 0 &&
      nowMs() - at.issuedAtMs > store.options.accessTtlSeconds * 1000LL) {
    at.expired = true;
  }
  if (at.expired) throw ApiError(401, "未登录或登录已过期", "TokenExpired");
  User* user = store.userById(at.userId);
  if (!user) throw ApiError(401, "未登录或登录已过期", "Unauthorized");
  return *user;
}

std::string requestPhone(Store& store, const Request& req, const json& body) {
  auto ownerOf = [&](const std::string& userId) {
    const User* user = store.userById(userId);
    return user ? user->phone : std::string();
  };
  if (auto header = req.header("Authorization"); header && startsWith(*header, "Bearer ")) {
    auto it = store.accessTokens.find(sha256Hex(trim(header->substr(7))));
    // A known token settles the answer even if its user is gone, which gives an empty phone; only
    // an unknown token falls through to the body.
    if (it != store.accessTokens.end()) return ownerOf(it->second.userId);
  }
  if (!body.is_object()) return {};
  if (body.contains("refreshToken") && body["refreshToken"].is_string()) {
    auto it = store.refreshTokens.find(sha256Hex(body["refreshToken"].get<std::string>()));
    if (it != store.refreshTokens.end()) return ownerOf(it->second.userId);
  }
  // Returned as sent, neither trimmed nor validated.
  if (body.contains("phone") && body["phone"].is_string()) return body["phone"].get<std::string>();
  return {};
}

ordered_json userJson(const User& user, bool withAdminFlag) {
  ordered_json j;
  j["id"] = user.id;
  j["phone"] = user.phone;
  // Unset optional fields are written as null, so the keys are present for every user.
  j["nickname"] = user.nickname ? ordered_json(*user.nickname) : ordered_json(nullptr);
  j["organizationId"] = user.organizationId ? ordered_json(*user.organizationId) : ordered_json(nullptr);
  j["createdAt"] = user.createdAt;
  j["lastLoginAt"] = user.lastLoginAt ? ordered_json(*user.lastLoginAt) : ordered_json(nullptr);
  if (withAdminFlag) j["isAdmin"] = user.isAdmin;
  return j;
}

void registerAuthRoutes(Router& router) {
  router.addSync("POST", "/api/auth/send-sms", sendSms);
  router.addSync("POST", "/api/auth/verify", verify);
  router.addSync("POST", "/api/auth/refresh", refresh);
  router.addSync("POST", "/api/auth/logout", logout);
  router.addSync("GET", "/api/me", me);
}

namespace {
std::optional<std::string> selectedUser(Store& store, const json& sel) {
  if (sel.contains("phone") && sel["phone"].is_string()) {
    User* u = store.userByPhone(sel["phone"].get<std::string>());
    // An unknown phone is an error even when the selector also names a token or all, and it is
    // raised before the callers touch any token.
    if (!u) throw ApiError(404, "没有这个手机号的账户", "NotFound");
    return u->id;
  }
  return std::nullopt;
}
}  // namespace

int expireAccessTokens(Store& store, const json& sel) {
  int n = 0;
  bool all = sel.value("all", false);
  std::optional<std::string> token;
  if (sel.contains("accessToken") && sel["accessToken"].is_string())
    token = sha256Hex(sel["accessToken"].get<std::string>());
  auto userId = selectedUser(store, sel);
  if (!all && !token && !userId) throw ApiError(400, "需要 accessToken、phone 或 all", "BadRequest");
  for (auto& [hash, at] : store.accessTokens) {
    if (all || (token && hash == *token) || (userId && at.userId == *userId)) {
      // Counts only tokens that this call expires: three matches with one already expired return
      // 2. The records stay in the map, so authenticate answers TokenExpired for them.
      if (!at.expired) ++n;
      at.expired = true;
    }
  }
  store.changed();
  return n;
}

int revokeRefreshTokens(Store& store, const json& sel) {
  int n = 0;
  bool all = sel.value("all", false);
  std::optional<std::string> token;
  if (sel.contains("refreshToken") && sel["refreshToken"].is_string())
    token = sha256Hex(sel["refreshToken"].get<std::string>());
  auto userId = selectedUser(store, sel);
  if (!all && !token && !userId) throw ApiError(400, "需要 refreshToken、phone 或 all", "BadRequest");
  for (auto it = store.refreshTokens.begin(); it != store.refreshTokens.end();) {
    // The selectors add up: a token matches if any one of them names it. Matching refresh tokens
    // are removed outright, while access tokens issued with them are left alone, unlike in logout.
    if (all || (token && it->first == *token) || (userId && it->second.userId == *userId)) {
      it = store.refreshTokens.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  store.changed();
  return n;
}

}  // namespace kb
