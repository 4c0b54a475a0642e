// Sign-in, profile, token rotation and revocation over real HTTP.
#include "suite_backend.hpp"

#include <gtest/gtest.h>

namespace kbt {
namespace {

class AuthTest : public SuiteBackendTest<AuthTest> {
 public:
  // The number must match the one AdministratorFlagComesFromTheOption signs in with; the other
  // sign-ins use different numbers, and the round trip expects isAdmin to be false for its own.
  static std::vector<std::string> backendArgs() { return {"--admin", "13900139000"}; }
};

// Walks one account through sending a code, a refused code, sign-in, profile and a second sign-in.
// The order matters: the refused attempt comes first, which shows that it doesn't block the
// correct code afterwards.
TEST_F(AuthTest, SignInRoundTripWithFixedCode) {
  // The spaces around the number are deliberate: the backend has to accept them, while the later
  // calls use the bare number.
  HttpReply sms = postJson(url() + "/api/auth/send-sms", {{"phone", " 13800138001 "}});
  ASSERT_EQ(sms.status, 200) << sms.body;
  EXPECT_EQ(sms.bodyJson()["message"], "验证码已发送");

  HttpReply wrong =
      postJson(url() + "/api/auth/verify", {{"phone", "13800138001"}, {"code", "000000"}, {"deviceId", "d"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.bodyJson()["message"], "验证码错误或已过期");
  EXPECT_EQ(wrong.bodyJson()["data"]["errorCode"], "InvalidCode");

  Session s = signIn(*backend, "13800138001");
  ASSERT_FALSE(s.accessToken.empty());
  ASSERT_FALSE(s.refreshToken.empty());
  EXPECT_EQ(s.user["phone"], "13800138001");
  EXPECT_TRUE(s.user["id"].is_string() && !s.user["id"].get<std::string>().empty());
  // Holds only while this account has no nickname, so a test that sets one should use another
  // number.
  EXPECT_TRUE(s.user["nickname"].is_null());
  EXPECT_TRUE(s.user["createdAt"].is_string());

  HttpReply me = get(url() + "/api/me", {bearer(s.accessToken)});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.bodyJson()["data"]["id"], s.user["id"]);
  EXPECT_EQ(me.bodyJson()["data"]["isAdmin"], false);

  // Signing in again keeps the account.
  Session again = signIn(*backend, "13800138001");
  EXPECT_EQ(again.user["id"], s.user["id"]);
  EXPECT_NE(again.accessToken, s.accessToken);
}

TEST_F(AuthTest, AdministratorFlagComesFromTheOption) {
  Session s = signIn(*backend, "13900139000");
  HttpReply me = get(url() + "/api/me", {bearer(s.accessToken)});
  EXPECT_EQ(me.bodyJson()["data"]["isAdmin"], true);
}

// Covers no header, a bearer token that was not issued, and a scheme other than Bearer. The three
// must answer alike, with the same status and message.
TEST_F(AuthTest, RefusesMissingOrUnknownBearerTokens) {
  for (const auto& headers :
       std::vector<std::vector<std::string>>{{}, {bearer("at_unknown")}, {"Authorization: Basic x"}}) {
    HttpReply me = get(url() + "/api/me", headers);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.bodyJson()["message"], "未登录或登录已过期");
  }
}

TEST_F(AuthTest, BadPhoneNumbersAreRefused) {
  // The cases are eleven digits starting with 12, only ten digits, letters, and an empty text. The
  // phone is streamed into the checks so a failure names its case.
  for (std::string phone : {"12800138000", "1380013800", "abc", ""}) {
    HttpReply r = postJson(url() + "/api/auth/send-sms", {{"phone", phone}});
    EXPECT_EQ(r.status, 400) << phone;
    EXPECT_EQ(r.bodyJson()["data"]["errorCode"], "InvalidPhone") << phone;
  }
}

// Follows a chain of refresh tokens: the sign-in token buys rt2, and rt2 buys a third one. Each
// step must hand out a new value.
TEST_F(AuthTest, RefreshRotatesAndRefusesTheSpentToken) {
  Session s = signIn(*backend, "13800138002");
  HttpReply r1 = postJson(url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  std::string at2 = r1.bodyJson()["data"]["accessToken"];
  std::string rt2 = r1.bodyJson()["data"]["refreshToken"];
  EXPECT_NE(rt2, s.refreshToken);
  EXPECT_NE(at2, s.accessToken);
  EXPECT_EQ(get(url() + "/api/me", {bearer(at2)}).status, 200);

  HttpReply reused = postJson(url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.bodyJson()["data"]["errorCode"], "RefreshTokenInvalid");

  // rt2 is used after the spent token was refused, so this also pins down that replaying an old
  // token leaves its successor valid.
  HttpReply r2 = postJson(url() + "/api/auth/refresh", {{"refreshToken", rt2}});
  ASSERT_EQ(r2.status, 200);
  EXPECT_NE(r2.bodyJson()["data"]["refreshToken"], rt2);
}

// The token is not spent before the control call, so the 401 comes from the revocation and not
// from rotation. The count of 1 confirms that the control call found it.
TEST_F(AuthTest, RevokedRefreshTokenAnswers401) {
  Session s = signIn(*backend, "13800138003");
  json revoked = control(*backend, "POST", "/__control/auth/revoke-refresh", {{"refreshToken", s.refreshToken}});
  EXPECT_EQ(revoked["revoked"], 1);
  HttpReply r = postJson(url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.bodyJson()["message"], "登录已过期,请重新登录");
}

// Only the access token is expired, through the control API, so the test needs no waiting. The
// refresh token stays usable and must lead to an access token that works again.
TEST_F(AuthTest, ExpiredAccessTokenIsRenewedByRefresh) {
  Session s = signIn(*backend, "13800138004");
  json expired = control(*backend, "POST", "/__control/auth/expire-access", {{"accessToken", s.accessToken}});
  EXPECT_EQ(expired["expired"], 1);
  HttpReply me = get(url() + "/api/me", {bearer(s.accessToken)});
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.bodyJson()["data"]["errorCode"], "TokenExpired");

  HttpReply r = postJson(url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(get(url() + "/api/me", {bearer(r.bodyJson()["data"]["accessToken"].get<std::string>())}).status, 200);
}

TEST_F(AuthTest, LogoutEndsTheSession) {
  Session s = signIn(*backend, "13800138005");
  // Logout gets just the refresh token, with no bearer header, yet the access token of the same
  // session must stop working as well.
  HttpReply out = postJson(url() + "/api/auth/logout", {{"refreshToken", s.refreshToken}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(get(url() + "/api/me", {bearer(s.accessToken)}).status, 401);
  EXPECT_EQ(postJson(url() + "/api/auth/refresh", {{"refreshToken", s.refreshToken}}).status, 401);
}

// Starts its own server with defaults off, so no fixed SMS code is set and a real one has to be
// fetched. The control token must then be passed by hand, because control() sends it.
TEST(AuthWithoutFixedCode, CodeFromSendSmsSignsInAndRepeatedSendIsRateLimited) {
  Backend b({"--control-token", kControlToken, "--port", "0"}, false);
  HttpReply sms = postJson(b.url() + "/api/auth/send-sms", {{"phone", "13700137000"}});
  ASSERT_EQ(sms.status, 200);

  HttpReply again = postJson(b.url() + "/api/auth/send-sms", {{"phone", "13700137000"}});
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.bodyJson()["data"]["errorCode"], "RateLimited");
  double retry = again.bodyJson()["data"]["retryAfterSeconds"];
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);

  // Read after the refused second send, so that refusal must leave a usable code behind. The wrong
  // attempt that follows must not use it up either.
  std::string code = control(b, "GET", "/__control/sms?phone=13700137000")["code"];
  // The fixed test code of the other servers is not accepted here.
  EXPECT_EQ(postJson(b.url() + "/api/auth/verify", {{"phone", "13700137000"}, {"code", kSmsCode}}).status, 400);
  HttpReply ok = postJson(b.url() + "/api/auth/verify", {{"phone", "13700137000"}, {"code", code}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // A code is good for one sign-in only.
  EXPECT_EQ(postJson(b.url() + "/api/auth/verify", {{"phone", "13700137000"}, {"code", code}}).status, 400);
}

}  // namespace
}  // namespace kbt
