#include "gax_base/time.hpp"

#include <gtest/gtest.h>

namespace gax_base {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Timestamp{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(FormatRfc3339, FractionUsesFewestExactGroupOfDigits) {
  struct Case {
    long long ns;
    const char* z;
    const char* offset;
  } cases[] = {
      {0, "2025-03-01T09:30:00Z", "2025-03-01T09:30:00+00:00"},
      {250'000'000, "2025-03-01T09:30:00.250Z", "2025-03-01T09:30:00.250+00:00"},
      {250'125'000, "2025-03-01T09:30:00.250125Z", "2025-03-01T09:30:00.250125+00:00"},
      {250'125'007, "2025-03-01T09:30:00.250125007Z", "2025-03-01T09:30:00.250125007+00:00"},
      {1, "2025-03-01T09:30:00.000000001Z", "2025-03-01T09:30:00.000000001+00:00"},
      {1'000, "2025-03-01T09:30:00.000001Z", "2025-03-01T09:30:00.000001+00:00"},
      {1'000'000, "2025-03-01T09:30:00.001Z", "2025-03-01T09:30:00.001+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = at(2025, 3, 1, 9, 30, 0, c.ns);
    EXPECT_EQ(format_rfc3339(t), c.z);
    EXPECT_EQ(format_rfc3339_offset(t), c.offset);
  }
}

TEST(FormatRfc3339, InstantsBeforeTheEpochFloorToTheirDay) {
  EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339(Timestamp{nanoseconds{-1}}), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
}

TEST(ParseRfc3339, AcceptedFormsConvertToUtc) {
  struct Case {
    const char* text;
    Timestamp want;
  } cases[] = {
      {"2025-03-01T09:30:00Z", at(2025, 3, 1, 9, 30, 0)},
      {"2025-03-01t09:30:00z", at(2025, 3, 1, 9, 30, 0)},
      {"2024-01-01 00:00:00z", at(2024, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00:00+02:00", at(2023, 12, 31, 22, 0, 0)},
      {"2024-01-01T23:59:59.5Z", at(2024, 1, 1, 23, 59, 59, 500'000'000)},
      {"2024-01-01T10:00:00-05:30", at(2024, 1, 1, 15, 30, 0)},
      {"2024-01-01T10:00:00\xE2\x88\x92"
       "01:00",
       at(2024, 1, 1, 11, 0, 0)},
      {"2024-01-01T10:00:00.1234567891234Z", at(2024, 1, 1, 10, 0, 0, 123'456'789)},
      {"2024-01-01T10:00:00.000000001+00:00", at(2024, 1, 1, 10, 0, 0, 1)},
      {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"2024-01-01T00:00:00+23:59", at(2023, 12, 31, 0, 1, 0)},
      {"1969-12-31T23:59:59.25Z", at(1969, 12, 31, 23, 59, 59, 250'000'000)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseRfc3339, RoundTripsFormattedText) {
  for (long long ns : {0LL, 7LL, 120'000LL, 999'000'000LL, 123'456'789LL}) {
    const auto t = at(2031, 7, 15, 4, 5, 6, ns);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(t)), t);
  }
}

TEST(ParseRfc3339, FailuresNameTheFirstFaultLeftToRight) {
  struct Case {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"", kTimeTooShort},
      {"2024-01-01", kTimeTooShort},
      {"yesterday", kTimeTooShort},
      {"xxxxxxxxxxxxxxxxxx", kTimeTooShort},  // 18 bytes: length decides before content
      {"2024-01-02T00:00:00", kTimeTooShort},
      {"2024-01-02T00:00:00.", kTimeTooShort},
      {"2024-01-02T00:00:00+01", kTimeTooShort},
      {"2024-01-02T00:00:00+01:0", kTimeTooShort},
      {"2024-01-02T00:00:00\xE2\x88", kTimeTooShort},
      {"2024-01-01X10:00:00Z", kTimeInvalid},
      {"2024/01/01T10:00:00Z", kTimeInvalid},
      {"2024-01-01T10-00:00Z", kTimeInvalid},
      {"2024-01-01T10:00:0aZ", kTimeInvalid},
      {"2024-01-01T10:00:00.Z", kTimeInvalid},
      {"2024-01-01T10:00:00 Z", kTimeInvalid},
      {"2024-01-01T10:00:00+0100", kTimeInvalid},
      {"2024-01-01T10:00:00UTC", kTimeInvalid},
      {"2024-13-01T10:00:00Z", kTimeOutOfRange},
      {"2024-00-01T10:00:00Z", kTimeOutOfRange},
      {"2024-02-30T10:00:00Z", kTimeOutOfRange},
      {"2023-02-29T10:00:00Z", kTimeOutOfRange},
      {"2024-02-30T10:00:00Z ", kTimeOutOfRange},  // the date is read before the trailing space
      {"2024-02-30X10:00:00Z", kTimeOutOfRange},
      {"2024-01-01T24:00:00Z", kTimeOutOfRange},
      {"2024-01-01T10:60:00Z", kTimeOutOfRange},
      {"2024-01-01T10:00:61Z", kTimeOutOfRange},
      {"2024-01-01T10:00:00+01:60", kTimeOutOfRange},
      {"2024-01-01T10:00:00+24:00", kTimeOutOfRange},
      {"2024-01-01T10:00:00Z ", kTimeTooLong},
      {"2024-01-01T10:00:00+01:00x", kTimeTooLong},
      // An offset that carries the instant out of the four-digit years.
      {"0001-01-01T00:59:59+01:00", kTimeOutOfRange},
      {"9999-12-31T23:00:00-01:00", kTimeOutOfRange},
      {"9999-12-31T23:59:60Z", kTimeOutOfRange},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ParseRfc3339, EveryFourDigitYearWithNanosecondsRoundTrips) {
  const char* texts[] = {
      "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z", "1677-09-21T00:12:43.145224191Z",
      "1601-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z", "2262-04-12T00:00:00.250Z",
      "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z", "0400-02-29T12:00:00.000001Z",
  };
  for (const char* text : texts) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(format_rfc3339(*r), text);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(*r)), *r) << text;
  }
  // Offsets convert across the old 64-bit edges and at the ends of the range.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0001-01-01T01:00:00+01:00")), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T22:59:59.5-01:00")), "9999-12-31T23:59:59.500Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2262-04-12T01:00:00+02:00")), "2262-04-11T23:00:00Z");
  // Instants far apart keep their order and exact distance.
  const Timestamp a = *parse_rfc3339("0001-01-01T00:00:00Z");
  const Timestamp b = *parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  EXPECT_LT(a, b);
  EXPECT_TRUE((b - a).count() == static_cast<__int128>(315537897599) * 1'000'000'000 + 999'999'999);
  EXPECT_EQ(at(9999, 12, 31, 23, 59, 59), *parse_rfc3339("9999-12-31T23:59:59Z"));
}

TEST(FormatRfc3339, InstantsOutsideTheFourDigitYearsAreWrittenAtTheNearestEdge) {
  EXPECT_EQ(format_rfc3339(Timestamp::max()), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(Timestamp::min()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(9999, 12, 31, 23, 59, 59) + seconds{1}), "9999-12-31T23:59:59.999999999Z");
}

TEST(NowUtc, IsCloseToTheSystemClock) {
  const auto before = system_clock::now();
  const auto t = now_utc();
  const auto after = system_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace
}  // namespace gax_base
