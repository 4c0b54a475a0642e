// The control calls that seed an account's usage history and set its tier.
#include "suite_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace kbt {
namespace {

// Drives the usage and tier control calls of a running backend and checks what the usage reads
// then report. Each fixture test signs in with its own phone number, posts to /__control for that
// number and reads back through usageGet with the session's token. Expected totals, day buckets
// and windows follow by arithmetic from the seeded records. The last test, outside the fixture,
// stops one backend and starts another on the same state file.
class UsageControlTest : public SignedInSuiteTest<UsageControlTest> {};

// Steps back in whole days of 86400 seconds and formats in UTC, where no daylight-saving shift can
// move the result to a neighbouring date.
std::string utcDateDaysAgo(int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A status other than 200 is recorded with the body but does not end the test here: gtest's ASSERT
// macros need a void function, so the caller goes on with whatever `data` holds.
json usageGet(const Session& s, const std::string& url) {
  HttpReply r = get(url, {bearer(s.accessToken)});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.bodyJson()["data"];
}

TEST_F(UsageControlTest, SeededHistoryReachesEveryUsageRead) {
  Session s = signIn(*backend, "13700137001");
  // Costs are 5000 today, 700 + 500 three days ago and 9000 twenty days ago, which add up to the
  // lifetime of 15200 checked below.
  json added =
      control(*backend, "POST", "/__control/usage",
              {{"phone", "13700137001"},
               {"records",
                {{{"daysAgo", 0},
                  {"source", "llm"},
                  {"model", "deepseek-v4-pro"},
                  {"inputTokens", 1000},
                  {"outputTokens", 300},
                  {"cachedReadTokens", 200},
                  {"cachedWriteTokens", 100},
                  {"tokenCost", 5000}},
                 {{"daysAgo", 3},
                  {"source", "llm"},
                  {"model", "deepseek-v4-pro"},
                  {"inputTokens", 500},
                  {"outputTokens", 50},
                  {"tokenCost", 700}},
                 {{"daysAgo", 3}, {"source", "websearch"}, {"model", "kelvro-stub"}, {"tokenCost", 500}},
                 // Outside a 15-day range.
                 {{"daysAgo", 20}, {"source", "image"}, {"model", "kelvro-image-stub"}, {"tokenCost", 9000}}}}});
  EXPECT_EQ(added["added"], 4);
  EXPECT_EQ(added["lifetimeConsumed"], 15200);

  json series = usageGet(s, url() + "/api/usage/timeseries?days=15");
  // Points run from oldest to newest and end today, so a record n days old sits at index days - 1
  // - n: today at 14, three days ago at 11. A wrong size stops the test, because the lines below
  // index into the array.
  ASSERT_EQ(series["points"].size(), 15u);
  EXPECT_EQ(series["points"][14]["date"], utcDateDaysAgo(0));
  EXPECT_EQ(series["points"][14]["tokenCost"], 5000);
  EXPECT_EQ(series["points"][11]["date"], utcDateDaysAgo(3));
  EXPECT_EQ(series["points"][11]["tokenCost"], 1200);
  // In the 30-day range the image record appears at 30 - 1 - 20 = 9.
  EXPECT_EQ(usageGet(s, url() + "/api/usage/timeseries?days=30")["points"][9]["tokenCost"], 9000);

  json rows = usageGet(s, url() + "/api/usage/by-model?days=15")["rows"];
  // The two llm records share a row, websearch has its own, and the image record is too old for
  // the range.
  ASSERT_EQ(rows.size(), 2u);
  // Takes the llm row from either position, so the order of the rows does not matter.
  json llm = rows[0]["source"] == "llm" ? rows[0] : rows[1];
  EXPECT_EQ(llm["callCount"], 2);
  EXPECT_EQ(llm["rawInputTokens"], 1500);
  EXPECT_EQ(llm["rawOutputTokens"], 350);
  EXPECT_EQ(llm["cachedReadTokens"], 200);
  EXPECT_EQ(llm["cachedWriteTokens"], 100);
  EXPECT_EQ(llm["tokenCost"], 5700);

  json models = usageGet(s, url() + "/api/usage/llm-by-day?days=7")["models"];
  ASSERT_EQ(models.size(), 1u);
  json today = models[0]["points"][6];
  // Cached input joins reads and writes, 200 + 100 = 300; the rest of the 1000 input tokens, 700,
  // is uncached.
  EXPECT_EQ(today["cachedInput"], 300);
  EXPECT_EQ(today["uncachedInput"], 700);
  EXPECT_EQ(today["output"], 300);

  json snap = usageGet(s, url() + "/api/usage");
  EXPECT_EQ(snap["window5h"]["used"], 5000);
  // The 5-hour window holds only today's record; the 7-day one adds both from three days ago: 5000
  // + 700 + 500 = 6200.
  EXPECT_EQ(snap["window7d"]["used"], 6200);
  EXPECT_EQ(snap["tokenPack"]["lifetimeConsumed"], 15200);
}

TEST_F(UsageControlTest, AnAbsoluteTimeStampPlacesTheRecordOnItsDay) {
  Session s = signIn(*backend, "13700137002");
  std::string day = utcDateDaysAgo(2);
  control(*backend, "POST", "/__control/usage",
          {{"phone", "13700137002"},
           {"records", {{{"at", day + "T08:30:00Z"}, {"source", "embedding"}, {"model", "e"}, {"tokenCost", 42}}}}});
  json points = usageGet(s, url() + "/api/usage/timeseries?days=7")["points"];
  EXPECT_EQ(points[4]["date"], day);
  EXPECT_EQ(points[4]["tokenCost"], 42);
}

TEST_F(UsageControlTest, ABadRecordAddsNothing) {
  Session s = signIn(*backend, "13700137003");
  // Valid by itself and placed ahead of the faulty record in most cases, so storing records one by
  // one up to the first bad one would leave a trace for the reads after the loop.
  json good = {{"daysAgo", 1}, {"source", "llm"}, {"model", "m"}, {"tokenCost", 10}};
  struct Case {
    const char* what;
    json body;
    long status;
  };
  const Case cases[] = {
      {"unknown phone", {{"phone", "13700137999"}, {"records", {good}}}, 404},
      {"no records", {{"phone", "13700137003"}}, 400},
      {"both times",
       {{"phone", "13700137003"},
        {"records", {good, {{"daysAgo", 1}, {"at", "2025-01-01T00:00:00Z"}, {"source", "llm"}, {"model", "m"}}}}},
       400},
      {"no time", {{"phone", "13700137003"}, {"records", {good, {{"source", "llm"}, {"model", "m"}}}}}, 400},
      {"bad time",
       {{"phone", "13700137003"}, {"records", {good, {{"at", "yesterday"}, {"source", "llm"}, {"model", "m"}}}}},
       400},
      {"negative tokens",
       {{"phone", "13700137003"},
        {"records", {good, {{"daysAgo", 1}, {"source", "llm"}, {"model", "m"}, {"inputTokens", -5}}}}},
       400},
      {"fractional cost",
       {{"phone", "13700137003"},
        {"records", {good, {{"daysAgo", 1}, {"source", "llm"}, {"model", "m"}, {"tokenCost", 1.5}}}}},
       400},
      {"no model", {{"phone", "13700137003"}, {"records", {good, {{"daysAgo", 1}, {"source", "llm"}}}}}, 400},
  };
  for (const auto& c : cases) {
    HttpReply r =
        postJson(url() + "/__control/usage", c.body, {std::string("X-Kelvro-Control-Token: ") + kControlToken});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_TRUE(r.bodyJson()["message"].is_string()) << c.what;
  }
  // Checked once for all cases: a good record kept from any of the posts would show as a row here
  // or as a lifetime above 0.
  EXPECT_TRUE(usageGet(s, url() + "/api/usage/by-model?days=30")["rows"].empty());
  EXPECT_EQ(usageGet(s, url() + "/api/usage")["tokenPack"]["lifetimeConsumed"], 0);
}

TEST_F(UsageControlTest, TierSetThroughControlShowsInTheSnapshot) {
  Session s = signIn(*backend, "13700137004");
  json set = control(*backend, "POST", "/__control/users/tier",
                     {{"phone", "13700137004"},
                      {"tierCode", "pro"},
                      {"expiresAt", "2099-03-01T00:00:00Z"},
                      {"tokenPackBalance", 123456}});
  // The end comes back with milliseconds added, here and in the snapshot.
  EXPECT_EQ(set["tierExpiresAt"], "2099-03-01T00:00:00.000Z");
  json snap = usageGet(s, url() + "/api/usage");
  EXPECT_EQ(snap["tier"]["code"], "pro");
  EXPECT_EQ(snap["tier"]["expiresAt"], "2099-03-01T00:00:00.000Z");
  EXPECT_EQ(snap["window5h"]["quota"], 5000000);
  EXPECT_EQ(snap["tokenPack"]["balance"], 123456);

  // A code the catalog does not sell is reported as set, with the free quotas; the balance stays.
  control(*backend, "POST", "/__control/users/tier",
          {{"phone", "13700137004"}, {"tierCode", "team"}, {"expiresAt", nullptr}});
  snap = usageGet(s, url() + "/api/usage");
  EXPECT_EQ(snap["tier"]["code"], "team");
  EXPECT_TRUE(snap["tier"]["expiresAt"].is_null());
  EXPECT_EQ(snap["window5h"]["quota"], 200000);
  EXPECT_EQ(snap["tokenPack"]["balance"], 123456);

  // A tier whose end has passed falls back to free.
  control(*backend, "POST", "/__control/users/tier",
          {{"phone", "13700137004"}, {"tierCode", "plus"}, {"expiresAt", "2020-01-01T00:00:00Z"}});
  EXPECT_EQ(usageGet(s, url() + "/api/usage")["tier"]["code"], "free");

  // A malformed code, an unreadable end and a negative balance each give 400; the last two carry
  // the valid code plus, so the code is not what gets them refused.
  for (const json& bad : {json{{"phone", "13700137004"}, {"tierCode", "Plus!"}},
                          json{{"phone", "13700137004"}, {"tierCode", "plus"}, {"expiresAt", "next month"}},
                          json{{"phone", "13700137004"}, {"tierCode", "plus"}, {"tokenPackBalance", -1}}}) {
    HttpReply r =
        postJson(url() + "/__control/users/tier", bad, {std::string("X-Kelvro-Control-Token: ") + kControlToken});
    EXPECT_EQ(r.status, 400) << bad.dump() << ": " << r.body;
  }
}

TEST(UsageStateFile, SeededHistoryAndTierSurviveARestart) {
  auto dir = std::filesystem::temp_directory_path() / ("kelvro-usage-state-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "state.json").string();
  // Declared outside both scopes: the token issued by the first backend is presented to the
  // second, so the sign-in has to survive the restart too.
  Session s;
  {
    Backend b({"--state", file});
    s = signIn(b, "13700137005");
    control(b, "POST", "/__control/usage",
            {{"phone", "13700137005"},
             {"records",
              {{{"daysAgo", 1},
                {"source", "llm"},
                {"model", "m"},
                {"inputTokens", 100},
                {"cachedReadTokens", 10},
                {"cachedWriteTokens", 20},
                {"tokenCost", 7}}}}});
    control(b, "POST", "/__control/users/tier",
            {{"phone", "13700137005"}, {"tierCode", "team"}, {"expiresAt", "2099-01-01T00:00:00Z"}});
    // The first backend has to end, with exit status 0, before the second opens the same state
    // file.
    EXPECT_EQ(b.stop(), 0);
  }
  {
    Backend b({"--state", file});
    json rows = usageGet(s, b.url() + "/api/usage/by-model?days=7")["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["cachedWriteTokens"], 20);
    EXPECT_EQ(rows[0]["tokenCost"], 7);
    EXPECT_EQ(usageGet(s, b.url() + "/api/usage")["tier"]["code"], "team");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kbt
