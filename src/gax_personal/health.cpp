#include "gax_personal/health.hpp"

#include <charconv>
#include <cmath>

#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <boost/json/array.hpp>

#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/internal/json_reply.hpp"
#include "gax_services/services.hpp"

namespace gax_personal::health {

namespace {

using Json = boost::json::value;
using namespace std::chrono;

using internal::member;

HealthError backend(std::string t) { return {HealthError::Kind::backend, std::move(t)}; }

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
boost::json::object pending_listing(std::string_view key) {
  return listing(false, "vendor", std::string(kPendingReason), key, {});
}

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

FitbitClient::FitbitClient(HealthContext ctx) : ctx_(std::move(ctx)) {}

std::optional<std::string> FitbitClient::token() const {
  if (!token_) token_ = read_token();
  return *token_;
}

std::optional<std::string> FitbitClient::read_token() const {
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
  if (!t || gax_base::is_blank(*t))
    return std::unexpected(HealthError{HealthError::Kind::unavailable, "no GAX_FITBIT_TOKEN"});
  auto set = msgraph::non_empty_env(*ctx_.env, "GAX_FITBIT_API_URL");
  std::string root = set ? std::string(gax_base::trim_white_space(*set)) : std::string(kDefaultApiUrl);
  root.resize(gax_base::trim_trailing_slashes(root, 1).size());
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
  if (r->status < 200 || r->status > 299) {
    const std::string_view secrets[] = {*t};
    return std::unexpected(backend(failed_request_text(path, r->status, r->body, secrets)));
  }
  auto v = gax_json::parse(r->body);
  if (!v)
    return std::unexpected(backend("GET " + std::string(path) + " json: " + v.error().peer_message() + " (" +
                                   gax_http::reply_size_text(r->body.size()) + ")"));
  return std::move(*v);
}

std::expected<std::function<gax_base::Timestamp(gax_base::Timestamp)>, HealthError> FitbitClient::local_to_utc() {
  auto profile = get("/1/user/-/profile.json");
  if (!profile) return std::unexpected(profile.error());
  const Json* user = member(*profile, "user");
  const Json* zone = user ? member(*user, "timezone") : nullptr;
  if (zone && zone->is_string() && !zone->get_string().empty()) {
    std::shared_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(zone->get_string().data(), static_cast<int32_t>(zone->get_string().size())))));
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
  return parse_sleep_logs(*reply, *to_utc);
}

std::expected<ActivitySummary, HealthError> FitbitClient::activity(year_month_day date) {
  auto reply = get("/1/user/-/activities/date/" + format_date(date) + ".json");
  if (!reply) return std::unexpected(reply.error());
  return parse_activity_summary(*reply, date);
}

boost::json::object pending() { return {{"available", false}, {"backend", "vendor"}, {"reason", kPendingReason}}; }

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
  auto day_of = [](gax_base::Timestamp t) {
    return year_month_day(floor<days>(sys_seconds(floor<seconds>(t).time_since_epoch())));
  };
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
