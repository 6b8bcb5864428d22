/*
 * Drives the health operations against a fake Fitbit server and compares their JSON answers,
 * reasons and sent headers with fixed text. The Fit fixture holds the server, an in-memory secret
 * store and the environment, and builds clients over them. Environment changes have to come before
 * client() is called, and replies have to be registered before the request that needs them.
 * Requests pile up on the fixture's server over a whole test, so counts taken late include the
 * earlier calls.
 */
#include "gax_personal/health.hpp"

#include <gtest/gtest.h>

#include "gax_json/value.hpp"
#include "gax_personal/test_support.hpp"

namespace gax_personal::health {
namespace {

using testing_cloud::FakeCloud;
using testing_cloud::json_reply;
using Json = boost::json::value;
using namespace std::chrono;

// The written text has its object keys in alphabetical order at every level, so the expected
// strings must too: "days" stands before "reason", whatever order the code inserted them in.
std::string w(const Json& v) { return gax_json::write(v); }
// The result is dereferenced unchecked, here and in ymd, so pass only literals that parse.
gax_base::Timestamp at(std::string_view t) { return *gax_base::parse_rfc3339(t); }
year_month_day ymd(std::string_view t) { return *parse_date(t); }

// Clients talk to the server inside this object, so it has to outlive them; a fresh Fit per case
// also keeps replies and request counts apart.
struct Fit {
  FakeCloud cloud;
  std::shared_ptr<MemorySecretKeeper> secrets = std::make_shared<MemorySecretKeeper>();
  std::map<std::string, std::string> env{{"GAX_FITBIT_TOKEN", "fb"}};
  // A client over `keeper`, else over the in-memory keeper `secrets`.
  std::unique_ptr<FitbitClient> client(std::shared_ptr<SecretKeeper> keeper = nullptr) {
    // This overwrites any address a test has put in env. A test of the address setting itself must
    // therefore build its HealthContext by hand.
    env["GAX_FITBIT_API_URL"] = cloud.server.url("");
    auto s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, {}, env});
    // A null keeper would mean the environment alone, so the in-memory store takes its place. The
    // stop token is empty and never asks for a stop.
    return std::make_unique<FitbitClient>(HealthContext{s.env, s.http, keeper ? std::move(keeper) : secrets, {}});
  }
  // The argument is raw JSON for the "user" object, spliced in unquoted, so it must be a complete
  // JSON value.
  void profile(std::string user) { cloud.on("/1/user/-/profile.json", {json_reply(200, R"({"user":)" + user + "}")}); }
};

// An empty token and one of blanks both count as no token, with the secret store empty as well.
TEST(Health, WithoutATokenEverythingIsPendingAndNothingIsSent) {
  for (std::string token : {"", "  "}) {
    Fit f;
    f.env["GAX_FITBIT_TOKEN"] = token;
    auto c = f.client();
    const std::string head = R"("available":false,"backend":"vendor","reason":")" + std::string(kPendingReason) + "\"";
    EXPECT_EQ(w(sleep_windows(*c, at("2024-03-01T00:00:00Z"), at("2024-03-02T00:00:00Z"))),
              "{" + head + R"(,"windows":[]})");
    EXPECT_EQ(w(activity(*c, ymd("2024-03-01"), ymd("2024-03-02"))),
              R"({"available":false,"backend":"vendor","days":[],"reason":")" + std::string(kPendingReason) + "\"}");
    // The pending answer has to be reached without contacting the server at all.
    EXPECT_TRUE(f.cloud.server.requests().empty());
  }
  // These two take no client, so the token cannot affect them and they stay outside the loop.
  EXPECT_EQ(w(workouts()), R"({"available":false,"backend":"vendor","reason":")" + std::string(kPendingReason) +
                               R"(","workouts":[]})");
  EXPECT_EQ(w(status()), R"({"available":false,"backend":"vendor","guidance":")" + std::string(kGuidance) +
                             R"(","paired":false,"reason":")" + std::string(kPendingReason) + "\"}");
}

TEST(Health, ATokenKeptInTheStoreIsUsedAsStored) {
  Fit f;
  // The fixture sets a token by default; it has to go so that the stored one is the one used.
  f.env.erase("GAX_FITBIT_TOKEN");
  ASSERT_TRUE(f.secrets->write("GAX_FITBIT_TOKEN", " kept "));
  f.cloud.on("/1/user/-/activities/date/2024-03-01.json", {json_reply(200, "{}")});
  auto c = f.client();
  EXPECT_TRUE(c->is_configured());
  // A reply of "{}" has no summary, yet the call counts as available because the request itself
  // succeeded.
  EXPECT_EQ(activity(*c, ymd("2024-03-01"), ymd("2024-03-01"))["available"], Json(true));
  // The two spaces after "Bearer" are intended: one is the separator and the other belongs to the
  // stored value, whose blanks are kept at both ends.
  EXPECT_EQ(f.cloud.requests_to("/1/user/-/activities/date/2024-03-01.json")[0].header("Authorization"),
            "Bearer  kept ");
}

// The first log is complete, with fractions of a second and one stage of -1 minutes. The second
// has no end, no minutes asleep and no stages. The third has an unreadable start and must not
// appear in any answer.
constexpr const char* kSleep = R"({"sleep":[
  {"startTime":"2024-03-01T23:10:30.000","endTime":"2024-03-02T06:40:00.000","minutesAsleep":420,"efficiency":93,
   "levels":{"summary":{"wake":{"minutes":30},"rem":{"minutes":90},"light":{"minutes":200},"deep":{"minutes":80},"odd":{"minutes":-1}}}},
  {"startTime":"2024-03-02T13:00:00","efficiency":100},
  {"startTime":"bad"}]})";

TEST(Sleep, WallClockTimesAreConvertedWithTheProfilesZone) {
  struct C {
    std::string profile;
    std::string first_start;  // of the first window, or the reason
  };
  // Berlin's offset of two hours disagrees with its winter time on purpose: the zone name must
  // win, so 23:10:30 becomes 22:10:30Z and not 21:10:30Z. An unknown name falls back to the
  // offset: one hour behind UTC turns 23:10:30 into 00:10:30Z the next day. With neither, the call
  // fails with a reason.
  const C cases[] = {
      {R"({"timezone":"Europe/Berlin","offsetFromUTCMillis":7200000})", "2024-03-01T22:10:30Z"},  // winter: +01:00
      {R"({"timezone":"America/New_York"})", "2024-03-02T04:10:30Z"},
      {R"({"timezone":"No/Such_Zone","offsetFromUTCMillis":-3600000})", "2024-03-02T00:10:30Z"},
      {R"({"timezone":"UTC"})", "2024-03-01T23:10:30Z"},
      {R"({})", "health backend error: the Fitbit profile names no time zone; sleep times cannot be placed in UTC"},
  };
  for (const C& c : cases) {
    Fit f;
    f.profile(c.profile);
    // The path carries the UTC dates of the range in every case. In Berlin both ends fall on 2
    // March, yet the first date asked for is still 1 March.
    f.cloud.on("/1.2/user/-/sleep/date/2024-03-01/2024-03-02.json", {json_reply(200, kSleep)});
    auto got = sleep_windows(*f.client(), at("2024-03-01T23:30:00Z"), at("2024-03-02T07:00:00Z"));
    // The last case has no windows to look at, so its expected text is compared with the reason
    // instead.
    if (got["available"].as_bool())
      EXPECT_EQ(got["windows"].as_array()[0].at("start"), Json(c.first_start)) << c.profile;
    else
      EXPECT_EQ(got["reason"], Json(c.first_start)) << c.profile;
  }
}

TEST(Sleep, TheLogRules) {
  Fit f;
  f.profile(R"({"timezone":"UTC"})");
  f.cloud.on("/1.2/user/-/sleep/date/2024-03-01/2024-03-02.json", {json_reply(200, kSleep)});
  // The range chooses the days to ask for and does not trim the result: the first window starts
  // before 23:30 and the second starts at 13:00, after the range has ended, and both are expected.
  auto got = sleep_windows(*f.client(), at("2024-03-01T23:30:00Z"), at("2024-03-02T07:00:00Z"));
  // The stage of -1 minutes is missing from the map, the second window ends where it starts, its
  // absent minutes are null and not 0, and the log with the bad start is gone.
  EXPECT_EQ(
      w(got),
      R"({"available":true,"backend":"fitbit","reason":null,"windows":[)"
      R"({"asleep_duration_minutes":420,"confidence":0.9300000071525574,"end":"2024-03-02T06:40:00Z","source":"fitbit","stage_minutes":{"deep":80,"light":200,"rem":90,"wake":30},"start":"2024-03-01T23:10:30Z"},)"
      R"({"asleep_duration_minutes":null,"confidence":1.0,"end":"2024-03-02T13:00:00Z","source":"fitbit","stage_minutes":{},"start":"2024-03-02T13:00:00Z"}]})");
  EXPECT_EQ(f.cloud.requests_to("/1.2/user/-/sleep/date/2024-03-01/2024-03-02.json")[0].header("Authorization"),
            "Bearer fb");
}

TEST(Sleep, FailuresAndBadRanges) {
  Fit f;
  f.profile(R"({"timezone":"UTC"})");
  // The profile answers normally, so the failure under test comes from the request for the logs.
  // The error has a type but no message, and the reason then ends with the type alone.
  f.cloud.on("/1.2/user/-/sleep/date/2024-03-01/2024-03-01.json",
             {json_reply(401, R"({"errors":[{"errorType":"expired_token"}]})")});
  auto c = f.client();
  EXPECT_EQ(
      w(sleep_windows(*c, at("2024-03-01T01:00:00Z"), at("2024-03-01T02:00:00Z"))),
      R"x({"available":false,"backend":"fitbit","reason":"health backend error: GET /1.2/user/-/sleep/date/2024-03-01/2024-03-01.json -> 401 Unauthorized: expired_token","windows":[]})x");
  // A reversed range is reported as a reason here, while activity answers the same mistake with an
  // empty, available list.
  EXPECT_EQ(sleep_windows(*c, at("2024-03-02T00:00:00Z"), at("2024-03-01T00:00:00Z"))["reason"],
            Json("the range ends before it starts"));
}

TEST(Activity, DaysInOrderAndTheSummaryRules) {
  Fit f;
  f.cloud.on(
      "/1/user/-/activities/date/2024-02-28.json",
      {json_reply(
          200,
          R"({"summary":{"steps":1200,"activityCalories":310.5,"fairlyActiveMinutes":10,"veryActiveMinutes":5,"lightlyActiveMinutes":60,"restingHeartRate":58}})")});
  // A negative step count must come out as null, and fairly active minutes without the very active
  // ones must give no exercise figure.
  f.cloud.on("/1/user/-/activities/date/2024-02-29.json",
             {json_reply(200, R"({"summary":{"steps":-3,"fairlyActiveMinutes":10}})")});
  f.cloud.on("/1/user/-/activities/date/2024-03-01.json", {json_reply(200, R"({"other":1})")});
  // Both ends are included and the walk crosses a leap day, so three days are expected: 28
  // February, 29 February and 1 March.
  auto got = activity(*f.client(), ymd("2024-02-28"), ymd("2024-03-01"));
  // Heart rate variability, resting energy and standing minutes are null throughout because the
  // reader never fills them. The day without a summary keeps its place in the list.
  EXPECT_EQ(
      w(got["days"]),
      R"([{"active_energy_kcal":310.5,"date":"2024-02-28","exercise_minutes":15,"hrv_ms":null,"move_minutes":60,"resting_energy_kcal":null,"resting_heart_rate_bpm":58,"source":"fitbit","standing_minutes":null,"steps":1200},)"
      R"({"active_energy_kcal":null,"date":"2024-02-29","exercise_minutes":null,"hrv_ms":null,"move_minutes":null,"resting_energy_kcal":null,"resting_heart_rate_bpm":null,"source":"fitbit","standing_minutes":null,"steps":null},)"
      R"({"active_energy_kcal":null,"date":"2024-03-01","exercise_minutes":null,"hrv_ms":null,"move_minutes":null,"resting_energy_kcal":null,"resting_heart_rate_bpm":null,"source":"fitbit","standing_minutes":null,"steps":null}])");
  EXPECT_EQ(got["reason"], Json(nullptr));
}

TEST(Activity, ARangeTooLongIsRefusedAndAFailureDropsEveryDay) {
  Fit f;
  auto c = f.client();
  // A range that ends before it starts holds no days, which is a successful empty answer.
  EXPECT_EQ(w(activity(*c, ymd("2024-03-02"), ymd("2024-03-01"))),
            R"({"available":true,"backend":"fitbit","days":[],"reason":null})");
  // Counting both ends, this is 31 + 29 + 31 + 9 = 100 days, over the limit of 92.
  auto long_range = activity(*c, ymd("2024-01-01"), ymd("2024-04-09"));
  EXPECT_EQ(long_range["available"], Json(false));
  EXPECT_EQ(long_range["reason"], Json("the range covers 100 days; ask for at most 92 days at a time"));
  // Covers both calls above: neither the empty range nor the refused one may send anything.
  EXPECT_TRUE(f.cloud.server.requests().empty());

  for (int d = 1; d <= 2; ++d)
    f.cloud.on("/1/user/-/activities/date/2024-05-0" + std::to_string(d) + ".json", {json_reply(200, "{}")});
  // The body is no Fitbit error object, so the reason gives only its size, 4 bytes for "busy".
  f.cloud.on("/1/user/-/activities/date/2024-05-03.json", {json_reply(500, "busy")});
  // The first two days succeed and are still dropped when the third fails, so a caller never takes
  // part of a range for the whole.
  auto failed = activity(*c, ymd("2024-05-01"), ymd("2024-05-05"));
  EXPECT_EQ(
      w(failed),
      R"x({"available":false,"backend":"fitbit","days":[],"reason":"health backend error: GET /1/user/-/activities/date/2024-05-03.json -> 500 Internal Server Error: a reply of 4 bytes"})x");
  // The days are fetched in order and the first failure ends the loop, so 4 May is never asked
  // for.
  EXPECT_TRUE(f.cloud.requests_to("/1/user/-/activities/date/2024-05-04.json").empty());
}

// Fitbit's documented error objects, as a failed request tells them: the first error's type and
// message, with the call's own token taken out; any other body, and a success body that fails to
// read, by its size alone.
TEST(Health, FailedRepliesTellFitbitsErrorTypeAndMessage) {
  // The call's token, shaped like no credential: only being the call's own takes it out.
  const std::string token = "fitbit-token-of-this-call-1";
  // The path is used for the route, for the call and inside the expected text, so the three cannot
  // drift apart.
  const std::string path = "/1/user/-/profile.json";
  // Ordinary text around a token, address included, must come through untouched.
  const std::string visit =
      "Visit https://dev.fitbit.com/docs/oauth2 for more information on the Fitbit Web API authorization process.";
  struct C {
    const char* name;
    int status;
    std::string body;
    std::string want;  // after "GET {path} "
  };
  // Sizes count the whole body: the HTML page is 28 + 27 + 14 = 69 bytes with the token in the
  // middle, and the large one is 1048576 + 55. That large body is a well-formed error object, yet
  // it is told by size alone. The last body is cut off inside a string after 21 + 27 = 48 bytes,
  // so a status of 200 still ends in an error. Changing the token's length changes two of these
  // figures.
  const C cases[] = {
      {"an expired token", 401,
       R"({"errors":[{"errorType":"expired_token","message":"Access token expired. )" + visit +
           R"("}],"success":false})",
       "-> 401 Unauthorized: expired_token: Access token expired. " + visit},
      {"the call's own token in the message", 401,
       R"({"errors":[{"errorType":"invalid_token","message":"Access token invalid: )" + token + ". " + visit +
           R"("}],"success":false})",
       "-> 401 Unauthorized: invalid_token: Access token invalid: [redacted]. " + visit},
      {"missing scope, the first of two", 403,
       R"({"errors":[{"errorType":"insufficient_scope","message":"This application does not have permission to )"
       R"(access sleep data."},{"errorType":"other","message":"second"}],"success":false})",
       "-> 403 Forbidden: insufficient_scope: This application does not have permission to access sleep data."},
      {"an HTML page quoting the token", 502, "<html><body>bad gateway for " + token + "</body></html>",
       "-> 502 Bad Gateway: a reply of 69 bytes"},
      {"a body of 1 MiB", 401,
       R"({"errors":[{"errorType":"expired_token","message":")" + std::string(1 << 20, 'e') + R"("}]})",
       "-> 401 Unauthorized: a reply of 1048631 bytes"},
      {"a success body that fails to read", 200, R"({"user":{"timezone":")" + token,
       "json: EOF while parsing a string at line 1 column 48 (a reply of 48 bytes)"},
  };
  for (const C& c : cases) {
    Fit f;
    f.env["GAX_FITBIT_TOKEN"] = token;
    f.cloud.on(path, {json_reply(c.status, c.body)});
    // Calling get directly checks the error text at its source, before an operation wraps it in an
    // answer.
    auto r = f.client()->get(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "health backend error: GET " + path + " " + c.want) << c.name;
    // Kept beside the exact comparison so that a wrong expected string containing the token would
    // still fail.
    EXPECT_EQ(r.error().display().find(token), std::string::npos) << c.name;
  }
}

TEST(Health, TheApiAddressIsASettingAndTokensStayOffPlainHttp) {
  Fit f;
  f.env["GAX_FITBIT_API_URL"] = "http://fitbit.example";
  // Built by hand because Fit::client would replace the address with that of the fake server.
  auto s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, {}, f.env});
  FitbitClient c(HealthContext{s.env, s.http, f.secrets, {}});
  // A refused address comes back as an ordinary reason in the answer, like a failed request.
  EXPECT_EQ(activity(c, ymd("2024-05-01"), ymd("2024-05-01"))["reason"],
            Json("health backend error: GAX_FITBIT_API_URL must be an https address (http only to a loopback host)"));
}

// Sleep asks for the profile and the logs, activity for each day: one read of the keychain per
// call, and a token changed there is what the next call sends.
TEST(Health, ACallReadsTheStoredTokenOnceAndTheNextCallReadsItAgain) {
  Fit f;
  // With the variable gone, the keychain is the only source of the token and its read count means
  // something.
  f.env.erase("GAX_FITBIT_TOKEN");
  testing_cloud::CountedKeychain keychain;
  keychain.put("GAX_FITBIT_TOKEN", "T1");
  f.profile(R"({"timezone":"UTC"})");
  f.cloud.on("/1.2/user/-/sleep/date/2024-03-01/2024-03-02.json", {json_reply(200, kSleep)});
  for (int d = 1; d <= 3; ++d)
    f.cloud.on("/1/user/-/activities/date/2024-05-0" + std::to_string(d) + ".json", {json_reply(200, "{}")});

  // Two requests, profile then logs, share one read of the keychain because the client remembers
  // the token.
  auto slept = sleep_windows(*f.client(keychain.keeper), at("2024-03-01T23:30:00Z"), at("2024-03-02T07:00:00Z"));
  EXPECT_EQ(slept["available"], Json(true)) << w(slept);
  EXPECT_EQ(f.cloud.server.requests().size(), 2u);
  EXPECT_EQ(keychain.reads(), 1);

  auto days = activity(*f.client(keychain.keeper), ymd("2024-05-01"), ymd("2024-05-03"));
  EXPECT_EQ(days["available"], Json(true)) << w(days);
  // The totals run on: the 2 requests from sleep plus one for each of 3 days make 5, and the
  // second client adds a second read.
  EXPECT_EQ(f.cloud.server.requests().size(), 5u);
  EXPECT_EQ(keychain.reads(), 2);
  for (const auto& r : f.cloud.server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer T1") << r.target;

  // The change is made between calls; the new client below must send T2, which shows that no token
  // outlives its client.
  keychain.put("GAX_FITBIT_TOKEN", "T2");
  ASSERT_EQ(activity(*f.client(keychain.keeper), ymd("2024-05-01"), ymd("2024-05-01"))["available"], Json(true));
  EXPECT_EQ(f.cloud.server.requests().back().header("Authorization"), "Bearer T2");
  EXPECT_EQ(keychain.reads(), 3);
}

TEST(Dates, ReadAndWritten) {
  EXPECT_EQ(format_date(ymd("2024-02-29")), "2024-02-29");
  // The first and third have the right shape but name no real day. The others fail on length: 9, 8
  // and 11 characters instead of 10.
  for (std::string_view bad : {"2023-02-29", "2024-2-01", "2024-13-01", "20240101", "2024-01-01x"})
    EXPECT_FALSE(parse_date(bad)) << bad;
}

}  // namespace
}  // namespace gax_personal::health
