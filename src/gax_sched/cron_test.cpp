#include "gax_sched/cron.hpp"

#include <gtest/gtest.h>

namespace gax_sched {
namespace {

std::string err(const OsResult<>& r) { return r ? "" : r.error().display(); }

TEST(CronValidate, ShapeAndCharacters) {
  EXPECT_EQ(err(validate_cron("0 9 * * 1-5")), "");
  EXPECT_EQ(err(validate_cron("0 \t 9  * * 1-5 ")), "");
  EXPECT_EQ(err(validate_cron("0 9 * *")),
            "schedule not expressible: expected a 5-field cron expression, got 4 field(s): \"0 9 * *\"");
  EXPECT_EQ(err(validate_cron("hourly")),
            "schedule not expressible: expected a 5-field cron expression, got 1 field(s): \"hourly\"");
  EXPECT_EQ(err(validate_cron("")),
            "schedule not expressible: expected a 5-field cron expression, got 0 field(s): \"\"");
  EXPECT_EQ(err(validate_cron("0 9 * * MON")),
            "schedule not expressible: cron field \"MON\" has unsupported characters");
  EXPECT_EQ(err(validate_cron("0 9 ? * *")), "schedule not expressible: cron field \"?\" has unsupported characters");
  EXPECT_EQ(err(validate_cron("0 9 99 - *")), "");  // only characters are checked here
}

TEST(CronExpand, FieldValuesAndErrors) {
  struct Case {
    const char* field;
    std::int64_t min, max;
    std::optional<std::vector<std::int64_t>> values;
    const char* error;
  } cases[] = {
      {"*", 0, 59, std::nullopt, nullptr},
      {"*/15", 0, 59, std::vector<std::int64_t>{0, 15, 30, 45}, nullptr},
      {"5/20", 0, 59, std::vector<std::int64_t>{5, 25, 45}, nullptr},
      {"0,30", 0, 59, std::vector<std::int64_t>{0, 30}, nullptr},
      {"30,0,30", 0, 59, std::vector<std::int64_t>{0, 30}, nullptr},
      {"10-20/5", 0, 59, std::vector<std::int64_t>{10, 15, 20}, nullptr},
      {"7", 0, 59, std::vector<std::int64_t>{7}, nullptr},
      {"1-3,2-5", 0, 59, std::vector<std::int64_t>{1, 2, 3, 4, 5}, nullptr},
      {"7", 0, 6, {}, "cron field \"7\" out of range [0,6]"},
      {"5-1", 0, 6, {}, "cron field \"5-1\" out of range [0,6]"},
      {"0", 1, 31, {}, "cron field \"0\" out of range [1,31]"},
      {"*/0", 0, 59, {}, "cron step must be positive: \"*/0\""},
      {"5-1/0", 0, 59, {}, "cron step must be positive: \"5-1/0\""},
      {"*/", 0, 59, {}, "bad step in cron field \"*/\""},
      {"1-", 0, 59, {}, "bad range in cron field \"1-\""},
      {"1,,2", 0, 59, {}, "bad value in cron field \"\""},
      {"1,", 0, 59, {}, "bad value in cron field \"\""},
  };
  for (const auto& c : cases) {
    auto r = expand_cron_field(c.field, c.min, c.max);
    if (c.error) {
      ASSERT_FALSE(r) << c.field;
      EXPECT_EQ(r.error().display(), std::string("schedule not expressible: ") + c.error) << c.field;
    } else {
      ASSERT_TRUE(r) << c.field << ": " << r.error().display();
      EXPECT_EQ(*r, c.values) << c.field;
    }
  }
  auto all = expand_cron_field("*/1", 0, 59);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->size(), 60u);
}

std::string fmt(std::int64_t secs) {
  return gax_base::format_rfc3339(
      gax_base::Timestamp(gax_base::TimestampDuration(static_cast<__int128>(secs) * 1000000000)));
}
std::int64_t at(const char* text) {
  return static_cast<std::int64_t>(
      std::chrono::floor<std::chrono::seconds>(*gax_base::parse_rfc3339(text)).time_since_epoch().count());
}

TEST(CronNextFire, TableOfExpressionsAndTimes) {
  struct Case {
    const char* expr;
    const char* after;
    const char* next;
  } cases[] = {
      {"* * * * *", "2025-01-01T00:00:00Z", "2025-01-01T00:01:00Z"},
      {"* * * * *", "2025-01-01T00:00:59.999Z", "2025-01-01T00:01:00Z"},
      {"*/15 * * * *", "2025-01-01T00:14:00Z", "2025-01-01T00:15:00Z"},
      {"*/15 * * * *", "2025-01-01T00:45:00Z", "2025-01-01T01:00:00Z"},
      {"0 9 * * 1-5", "2025-01-03T09:00:00Z", "2025-01-06T09:00:00Z"},  // Friday -> Monday
      {"30 2 * * *", "2025-12-31T23:59:00Z", "2026-01-01T02:30:00Z"},   // end of year
      {"0 0 1 * *", "2025-01-31T12:00:00Z", "2025-02-01T00:00:00Z"},    // end of month
      {"0 0 31 * *", "2025-02-01T00:00:00Z", "2025-03-31T00:00:00Z"},   // months without a 31st skipped
      {"0 0 29 2 *", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},   // leap day
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},   // 2100 is not a leap year
      {"0 0 13 * 5", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"},   // day of month OR day of week
      {"0 0 13 * 5", "2025-06-12T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"0 0 */10 * 1", "2025-01-01T00:00:00Z", "2025-03-31T00:00:00Z"},  // '*'-led day field: both must match
      {"0 12 * 2 0", "2025-01-15T00:00:00Z", "2025-02-02T12:00:00Z"},    // a month and a weekday
      {"59 23 31 12 *", "2025-12-31T23:59:00Z", "2026-12-31T23:59:00Z"},
      {"0-10/5 8-9 1,15 1-3 *", "2025-03-15T09:10:00Z", "2026-01-01T08:00:00Z"},
      {"0 0 1 1 *", "1999-12-31T23:59:30Z", "2000-01-01T00:00:00Z"},
      {"5 4 * * 6", "2025-01-01T00:00:00Z", "2025-01-04T04:05:00Z"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    auto next = s->next_after(*gax_base::parse_rfc3339(c.after));
    ASSERT_TRUE(next) << c.expr;
    EXPECT_EQ(gax_base::format_rfc3339(*next), c.next) << c.expr << " after " << c.after;
  }
}

TEST(CronNextFire, SuccessiveTimesAndNeverFiringExpressions) {
  auto s = CronSchedule::parse("0 */6 * * *");
  ASSERT_TRUE(s);
  std::int64_t t = at("2025-02-28T19:00:00Z");
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    t = *s->next_after_seconds(t);
    seen.push_back(fmt(t));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2025-03-01T00:00:00Z", "2025-03-01T06:00:00Z", "2025-03-01T12:00:00Z",
                                            "2025-03-01T18:00:00Z"}));
  auto never = CronSchedule::parse("0 0 31 2 *");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->next_after_seconds(at("2025-01-01T00:00:00Z")));
  EXPECT_FALSE(CronSchedule::parse("0 0 * * 7"));
  EXPECT_FALSE(CronSchedule::parse("61 * * * *"));
}

// A zone one hour ahead of UTC that moves to two hours ahead for the summer: the clocks go from
// 02:00 to 03:00 at 2025-03-30T01:00Z and back from 03:00 to 02:00 at 2025-10-26T01:00Z.
std::int64_t summer_zone(std::int64_t utc) {
  return utc >= at("2025-03-30T01:00:00Z") && utc < at("2025-10-26T01:00:00Z") ? 7200 : 3600;
}

TEST(CronNextFire, LocalTimeAcrossClockChanges) {
  struct Case {
    const char* expr;
    const char* after;
    const char* next;
  } cases[] = {
      {"0 9 * * *", "2025-01-10T00:00:00Z", "2025-01-10T08:00:00Z"},  // winter: 09:00 is 08:00Z
      {"0 9 * * *", "2025-07-10T00:00:00Z", "2025-07-10T07:00:00Z"},  // summer: 07:00Z
      {"0 9 * * *", "2025-03-29T09:00:00Z", "2025-03-30T07:00:00Z"},  // across the spring change
      // 02:30 does not exist on the spring day: the next is the day after.
      {"30 2 * * *", "2025-03-29T02:00:00Z", "2025-03-31T00:30:00Z"},
      // The hour the autumn change repeats fires on both passes.
      {"30 2 * * *", "2025-10-26T00:00:00Z", "2025-10-26T00:30:00Z"},
      {"30 2 * * *", "2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z"},
      {"30 2 * * *", "2025-10-26T01:30:00Z", "2025-10-27T01:30:00Z"},
      // Every minute runs on through the spring change without a gap.
      {"* * * * *", "2025-03-30T00:59:00Z", "2025-03-30T01:00:00Z"},
      // A date months away, with a change on the way.
      {"0 12 1 7 *", "2025-01-15T00:00:00Z", "2025-07-01T10:00:00Z"},
      {"0 12 1 1 *", "2025-07-15T00:00:00Z", "2026-01-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    auto next = s->next_after(*gax_base::parse_rfc3339(c.after), summer_zone);
    ASSERT_TRUE(next) << c.expr << " after " << c.after;
    EXPECT_EQ(gax_base::format_rfc3339(*next), c.next) << c.expr << " after " << c.after;
  }
  auto never = CronSchedule::parse("0 0 31 2 *");
  EXPECT_FALSE(never->next_after(*gax_base::parse_rfc3339("2025-01-01T00:00:00Z"), summer_zone));
  // The UTC zone gives what the UTC reading gives.
  auto s = CronSchedule::parse("15 3 * * 1");
  const auto from = *gax_base::parse_rfc3339("2025-05-05T04:00:00Z");
  EXPECT_EQ(s->next_after(from, [](std::int64_t) { return std::int64_t{0}; }), s->next_after(from));
}

TEST(CronText, QuotingAndNormalising) {
  EXPECT_EQ(quote_literal("a\"b\\c\td\n\x01"), "\"a\\\"b\\\\c\\td\\n\\u{1}\"");
  EXPECT_EQ(normalize_cron("  0\t 9 *  * 1-5 "), "0 9 * * 1-5");
  // A long text is quoted as its excerpt: a character is never cut in two.
  const std::string long_text = "\"" + std::string(1000, 'x') + "\xc3\xa9";
  const std::string quoted = quote_literal(std::string(255, 'y') + "\xc3\xa9" + long_text);
  EXPECT_EQ(quoted, "\"" + std::string(255, 'y') + "\u2026\"");
  EXPECT_EQ(quote_literal(std::string(256, 'y')), "\"" + std::string(256, 'y') + "\"");
}

// Whatever part of an expression a refusal names, a megabyte of it costs the message an excerpt.
TEST(CronText, RefusalsOfHugeExpressionsQuoteAnExcerpt) {
  const std::string big(1 << 20, '9');
  const std::string zeros(1 << 20, '0');
  struct Case {
    std::string expression;
    const char* says;
  } cases[] = {
      {big, "got 1 field(s): \"999"},
      {"* * * * * " + big, "got 6 field(s): \"* * * * * 999"},
      {std::string(1 << 20, 'Q') + " * * * *", "cron field \"QQQ"},
      {big + " * * * *", "bad value in cron field \"999"},
      {"1-" + big + " * * * *", "bad range in cron field \"1-999"},
      {"1/" + big + " * * * *", "bad step in cron field \"1/999"},
      {"1/-" + zeros + "1 * * * *", "cron step must be positive: \"1/-000"},
      {zeros + "60 * * * *", "cron field \"000"},  // 60, out of range
  };
  for (const auto& c : cases) {
    auto r = CronSchedule::parse(c.expression);
    ASSERT_FALSE(r) << c.says;
    const std::string text = r.error().display();
    EXPECT_LT(text.size(), 512u) << c.says;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_NE(text.find("\u2026"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace gax_sched
