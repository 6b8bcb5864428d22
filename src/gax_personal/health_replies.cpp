// The readers of the Fitbit Web API's sleep and activity replies and of its
// failures: pure functions (the fuzz harness reads through them).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_personal/health.hpp"
#include "gax_personal/internal/json_reply.hpp"

namespace gax_personal::health {

namespace {

using Json = boost::json::value;

using internal::count_at;
using internal::member;
using internal::number_at;
// "%Y-%m-%dT%H:%M:%S" after cutting the fraction, as a wall-clock time (held in a Timestamp).
std::optional<gax_base::Timestamp> wall_clock(const Json* v) {
  // The caller gets the local reading held as if it were UTC, so the value is only meaningful
  // after it has gone through to_utc.
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = v->get_string();
  // With no dot, find gives npos and the whole text stays. "2024-03-01T23:10:30.000" becomes the
  // 19 characters "2024-03-01T23:10:30".
  t = t.substr(0, t.find('.'));
  // The exact length also turns away a time that already carries a zone, such as one ending in
  // "Z", which would otherwise be shifted a second time by to_utc.
  if (t.size() != 19 || t[10] != 'T') return std::nullopt;
  // The "Z" is there only because an RFC 3339 time needs a zone; it says nothing about the real
  // one.
  auto parsed = gax_base::parse_rfc3339(std::string(t) + "Z");
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

// A reply without a "sleep" array gives an empty list rather than an error, and the windows keep
// the order of the reply.
std::vector<SleepWindow> parse_sleep_logs(const Json& reply,
                                          const std::function<gax_base::Timestamp(gax_base::Timestamp)>& to_utc) {
  std::vector<SleepWindow> out;
  const Json* logs = member(reply, "sleep");
  if (!logs || !logs->is_array()) return out;
  for (const Json& log : logs->get_array()) {
    auto start_local = wall_clock(member(log, "startTime"));
    if (!start_local) continue;
    SleepWindow w;
    w.start = to_utc(*start_local);
    auto end_local = wall_clock(member(log, "endTime"));
    // A log with a start but no readable end becomes a window of zero length, so end is set in
    // either case.
    w.end = end_local ? to_utc(*end_local) : w.start;
    // A stage whose minutes cannot be read as a count is left out of the map, not stored as zero.
    if (const Json* levels = member(log, "levels"))
      if (const Json* summary = member(*levels, "summary"); summary && summary->is_object())
        for (const auto& kv : summary->get_object())
          if (auto minutes = count_at(member(kv.value(), "minutes"))) w.stage_minutes[std::string(kv.key())] = *minutes;
    w.asleep_duration_minutes = count_at(member(log, "minutesAsleep"));
    // Efficiency is a percentage: 93 becomes 0.93, and the trip through float makes it
    // 0.9300000071525574 when written out.
    if (auto eff = number_at(member(log, "efficiency")))
      w.confidence = static_cast<double>(static_cast<float>(*eff / 100.0));
    w.source = "fitbit";
    out.push_back(std::move(w));
  }
  return out;
}

// Without a "summary" member the day still comes back, with its date and source set and the
// measurements empty.
ActivitySummary parse_activity_summary(const Json& reply, std::chrono::year_month_day date) {
  ActivitySummary a;
  a.date = format_date(date);
  a.source = "fitbit";
  const Json* s = member(reply, "summary");
  if (!s) return a;
  a.steps = count_at(member(*s, "steps"));
  a.active_energy_kcal = number_at(member(*s, "activityCalories"));
  auto fairly = count_at(member(*s, "fairlyActiveMinutes"));
  auto very = count_at(member(*s, "veryActiveMinutes"));
  // The sum needs both parts: 10 and 5 give 15, but 10 alone leaves the field empty instead of
  // passing a partial figure off as the total.
  if (fairly && very) a.exercise_minutes = *fairly + *very;
  a.move_minutes = count_at(member(*s, "lightlyActiveMinutes"));
  a.resting_heart_rate_bpm = count_at(member(*s, "restingHeartRate"));
  return a;
}

using namespace std::chrono;

std::string format_date(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::optional<year_month_day> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](std::string_view s, auto& out) {
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be checked to refuse a field like "1x".
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(text.substr(0, 4), y) || !num(text.substr(5, 2), m) || !num(text.substr(8, 2), d)) return std::nullopt;
  year_month_day ymd{year(y), month(m), day(d)};
  // Digits in the right places can still name no real day: 2023-02-29 and month 13 are refused
  // here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string failed_request_text(std::string_view path, int status, std::string_view body,
                                std::span<const std::string_view> secrets) {
  return "GET " + std::string(path) + " -> " + gax_http::status_text(status) + ": " +
         gax_http::failed_reply_text(body, gax_http::ErrorShape::fitbit, secrets);
}

}  // namespace gax_personal::health
