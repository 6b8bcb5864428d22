#include "gax_personal/health.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_services/services.hpp"

namespace gax_personal::health {

namespace {

using Json = boost::json::value;
using namespace std::chrono;

const Json* member(const Json& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}
std::optional<std::uint32_t> count_at(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  return std::nullopt;
}
std::optional<double> number_at(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

HealthError backend(std::string t) { return {HealthError::Kind::backend, std::move(t)}; }

// "%Y-%m-%dT%H:%M:%S" after cutting the fraction, as a wall-clock time (held in a Timestamp).
std::optional<gax_base::Timestamp> wall_clock(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = v->get_string();
  t = t.substr(0, t.find('.'));
  if (t.size() != 19 || t[10] != 'T') return std::nullopt;
  auto parsed = gax_base::parse_rfc3339(std::string(t) + "Z");
  if (!parsed) return std::nullopt;
  return *parsed;
}

boost::json::object listing(bool available, std::string_view backend_name, std::optional<std::string> reason,
                            std::string_view key, boost::json::array items) {
  boost::json::object o{{"available", available}, {"backend", backend_name}};
  if (reason)
    o["reason"] = *reason;
  else
    o["reason"] = nullptr;
  o[key] = std::move(items);
  return o;
}
boost::json::object pending_listing(std::string_view key) { return listing(false, "vendor", std::string(kPendingReason), key, {}); }

}  // namespace

std::string HealthError::display() const {
  switch (kind) {
    case Kind::unavailable: return "health backend not available: " + text;
    case Kind::backend: return "health backend error: " + text;
    case Kind::not_implemented: return "not yet implemented: " + text;
  }
  return text;
}

std::string_view HealthError::code() const {
  switch (kind) {
    case Kind::unavailable: return "unavailable";
    case Kind::backend: return "backend";
    case Kind::not_implemented: return "not_implemented";
  }
  return "backend";
}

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
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(text.substr(0, 4), y) || !num(text.substr(5, 2), m) || !num(text.substr(8, 2), d)) return std::nullopt;
  year_month_day ymd{year(y), month(m), day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

FitbitClient::FitbitClient(HealthContext ctx) : ctx_(std::move(ctx)) {}

std::optional<std::string> FitbitClient::token() const {
  if (auto v = ctx_.env->get("GAX_FITBIT_TOKEN"); v && !v->empty()) return v;
  if (!ctx_.secrets) return std::nullopt;
  auto stored = ctx_.secrets->read("GAX_FITBIT_TOKEN");
  if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
  return **stored;
}

bool FitbitClient::is_configured() const {
  auto t = token();
  return t && !gax_base::is_blank(*t);
}

std::expected<Json, HealthError> FitbitClient::get(std::string_view path) {
  auto t = token();
  if (!t || gax_base::is_blank(*t)) return std::unexpected(HealthError{HealthError::Kind::unavailable, "no GAX_FITBIT_TOKEN"});
  auto set = msgraph::non_empty_env(*ctx_.env, "GAX_FITBIT_API_URL");
  std::string root = set ? std::string(gax_base::trim_white_space(*set)) : std::string(kDefaultApiUrl);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!msgraph::token_safe_address(root))
    return std::unexpected(backend("GAX_FITBIT_API_URL must be an https address (http only to a loopback host)"));
  if (!http_) {
    gax_http::Limits limits;
    limits.timeout = seconds(30);
    limits.max_body = msgraph::kMaxBody;
    auto made = ctx_.http->make(limits);
    if (!made) return std::unexpected(backend("http client: " + made.error().message));
    http_ = *made;
  }
  gax_http::Request rq;
  rq.url = root + std::string(path);
  rq.headers.push_back({"Authorization", "Bearer " + *t, true});
  rq.stop = ctx_.stop;
  auto r = http_->perform(rq);
  if (!r) return std::unexpected(backend("GET " + std::string(path) + ": " + r.error().message));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(backend("GET " + std::string(path) + " -> " + gax_http::status_text(r->status) + ": " +
                                   msgraph::truncate_chars(gax_base::utf8_lossy(r->body), msgraph::kErrorBodyChars).first));
  auto v = gax_json::parse(r->body);
  if (!v) return std::unexpected(backend("GET " + std::string(path) + " json: " + v.error().message()));
  return std::move(*v);
}

std::expected<std::function<gax_base::Timestamp(gax_base::Timestamp)>, HealthError> FitbitClient::local_to_utc() {
  auto profile = get("/1/user/-/profile.json");
  if (!profile) return std::unexpected(profile.error());
  const Json* user = member(*profile, "user");
  const Json* zone = user ? member(*user, "timezone") : nullptr;
  if (zone && zone->is_string() && !zone->get_string().empty()) {
    std::shared_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(zone->get_string().data(), static_cast<int32_t>(zone->get_string().size())))));
    icu::UnicodeString id;
    // An unknown name comes back as the "Etc/Unknown" zone: fall through to the offset.
    if (tz && tz->getID(id) != icu::UnicodeString("Etc/Unknown")) {
      return [tz](gax_base::Timestamp local) {
        const double ms = static_cast<double>(duration_cast<milliseconds>(local.time_since_epoch()).count());
        int32_t raw = 0, dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        tz->getOffset(ms, true, raw, dst, status);
        if (U_FAILURE(status)) raw = dst = 0;
        return local - milliseconds(static_cast<std::int64_t>(raw) + dst);
      };
    }
  }
  const Json* offset = user ? member(*user, "offsetFromUTCMillis") : nullptr;
  if (offset && (offset->is_int64() || offset->is_uint64())) {
    const std::int64_t ms = offset->is_int64() ? offset->get_int64() : static_cast<std::int64_t>(offset->get_uint64());
    return [ms](gax_base::Timestamp local) { return local - milliseconds(ms); };
  }
  return std::unexpected(backend("the Fitbit profile names no time zone; sleep times cannot be placed in UTC"));
}

std::expected<std::vector<SleepWindow>, HealthError> FitbitClient::sleep(year_month_day start, year_month_day end) {
  auto to_utc = local_to_utc();
  if (!to_utc) return std::unexpected(to_utc.error());
  auto reply = get("/1.2/user/-/sleep/date/" + format_date(start) + "/" + format_date(end) + ".json");
  if (!reply) return std::unexpected(reply.error());
  std::vector<SleepWindow> out;
  const Json* logs = member(*reply, "sleep");
  if (!logs || !logs->is_array()) return out;
  for (const Json& log : logs->get_array()) {
    auto start_local = wall_clock(member(log, "startTime"));
    if (!start_local) continue;
    SleepWindow w;
    w.start = (*to_utc)(*start_local);
    auto end_local = wall_clock(member(log, "endTime"));
    w.end = end_local ? (*to_utc)(*end_local) : w.start;
    if (const Json* levels = member(log, "levels"))
      if (const Json* summary = member(*levels, "summary"); summary && summary->is_object())
        for (const auto& kv : summary->get_object())
          if (auto minutes = count_at(member(kv.value(), "minutes"))) w.stage_minutes[std::string(kv.key())] = *minutes;
    w.asleep_duration_minutes = count_at(member(log, "minutesAsleep"));
    if (auto eff = number_at(member(log, "efficiency"))) w.confidence = static_cast<double>(static_cast<float>(*eff / 100.0));
    w.source = "fitbit";
    out.push_back(std::move(w));
  }
  return out;
}

std::expected<ActivitySummary, HealthError> FitbitClient::activity(year_month_day date) {
  auto reply = get("/1/user/-/activities/date/" + format_date(date) + ".json");
  if (!reply) return std::unexpected(reply.error());
  ActivitySummary a;
  a.date = format_date(date);
  a.source = "fitbit";
  const Json* s = member(*reply, "summary");
  if (!s) return a;
  a.steps = count_at(member(*s, "steps"));
  a.active_energy_kcal = number_at(member(*s, "activityCalories"));
  auto fairly = count_at(member(*s, "fairlyActiveMinutes"));
  auto very = count_at(member(*s, "veryActiveMinutes"));
  if (fairly && very) a.exercise_minutes = *fairly + *very;
  a.move_minutes = count_at(member(*s, "lightlyActiveMinutes"));
  a.resting_heart_rate_bpm = count_at(member(*s, "restingHeartRate"));
  return a;
}

boost::json::object pending() {
  return {{"available", false}, {"backend", "vendor"}, {"reason", kPendingReason}};
}

boost::json::object status() {
  auto o = pending();
  o["paired"] = false;
  o["guidance"] = kGuidance;
  return o;
}

boost::json::object workouts() { return pending_listing("workouts"); }

boost::json::object sleep_windows(FitbitClient& f, gax_base::Timestamp start, gax_base::Timestamp end) {
  if (!f.is_configured()) return pending_listing("windows");
  if (end < start) return listing(false, "fitbit", "the range ends before it starts", "windows", {});
  auto day_of = [](gax_base::Timestamp t) { return year_month_day(floor<days>(sys_seconds(floor<seconds>(t).time_since_epoch()))); };
  auto windows = f.sleep(day_of(start), day_of(end));
  if (!windows) return listing(false, "fitbit", windows.error().display(), "windows", {});
  boost::json::array items;
  for (const auto& w : *windows) items.push_back(gax_json::to_value(w));
  return listing(true, "fitbit", std::nullopt, "windows", std::move(items));
}

boost::json::object activity(FitbitClient& f, year_month_day start, year_month_day end) {
  if (!f.is_configured()) return pending_listing("days");
  const sys_days first{start}, last{end};
  if (first > last) return listing(true, "fitbit", std::nullopt, "days", {});
  const auto count = static_cast<std::size_t>((last - first).count()) + 1;
  if (count > kMaxActivityDays)
    return listing(false, "fitbit",
                   "the range covers " + std::to_string(count) + " days; ask for at most " +
                       std::to_string(kMaxActivityDays) + " days at a time",
                   "days", {});
  boost::json::array items;
  for (sys_days d = first; d <= last; d += days(1)) {
    auto a = f.activity(year_month_day(d));
    if (!a) return listing(false, "fitbit", a.error().display(), "days", {});
    items.push_back(gax_json::to_value(*a));
  }
  return listing(true, "fitbit", std::nullopt, "days", std::move(items));
}

}  // namespace gax_personal::health

using gax_json::field;
using gax_personal::health::ActivitySummary;
using gax_personal::health::SleepWindow;

GAX_JSON_RECORD(SleepWindow, "SleepWindow", field("start", &SleepWindow::start), field("end", &SleepWindow::end),
                field("asleep_duration_minutes", &SleepWindow::asleep_duration_minutes).write_null(),
                field("stage_minutes", &SleepWindow::stage_minutes),
                field("confidence", &SleepWindow::confidence).write_null(),
                field("source", &SleepWindow::source).write_null())
GAX_JSON_RECORD(ActivitySummary, "ActivitySummary", field("date", &ActivitySummary::date),
                field("steps", &ActivitySummary::steps).write_null(),
                field("active_energy_kcal", &ActivitySummary::active_energy_kcal).write_null(),
                field("resting_energy_kcal", &ActivitySummary::resting_energy_kcal).write_null(),
                field("standing_minutes", &ActivitySummary::standing_minutes).write_null(),
                field("exercise_minutes", &ActivitySummary::exercise_minutes).write_null(),
                field("move_minutes", &ActivitySummary::move_minutes).write_null(),
                field("resting_heart_rate_bpm", &ActivitySummary::resting_heart_rate_bpm).write_null(),
                field("hrv_ms", &ActivitySummary::hrv_ms).write_null(),
                field("source", &ActivitySummary::source).write_null())
