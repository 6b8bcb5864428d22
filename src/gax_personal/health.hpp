// Health summaries: the status of wearable integrations, sleep windows,
// daily activity and workouts, served by the Fitbit Web API when a token is
// kept under GAX_FITBIT_TOKEN, else a pending answer.
//
// Fitbit reports wall-clock times of the user's profile; they are converted
// to UTC with the profile's time zone (its IANA name, else its current
// offset), and a listing whose zone cannot be learnt fails with a reason
// instead of labelling local times as UTC. An activity range longer than the
// service's 92 days is refused with a reason, never cut short in silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_personal/secret_keeper.hpp"

namespace gax_home {
class Env;
}
namespace gax_http {
class Client;
}
namespace gax_services {
class HttpClientFactory;
}

namespace gax_personal::health {

inline constexpr std::string_view kDefaultApiUrl = "https://api.fitbit.com";
inline constexpr std::size_t kMaxActivityDays = 92;
inline constexpr std::string_view kPendingReason =
    "No OS-level wearable registry on this platform. Set GAX_FITBIT_TOKEN (a Fitbit OAuth access token) to enable "
    "the Fitbit backend; Garmin / Oura / Whoop / Polar follow the same shape and are not yet wired. Credentials live "
    "in gax-secrets, discovery in gax-accounts.";
inline constexpr std::string_view kGuidance =
    "No OS-level wearable API on this platform. Store vendor OAuth tokens (Fitbit / Garmin / Oura / Whoop / Polar) "
    "via `gax secret put` and the adapter will pick them up once it lands.";

struct HealthError {
  enum class Kind { unavailable, backend, not_implemented };
  Kind kind = Kind::backend;
  std::string text;

  std::string display() const;
  std::string_view code() const;
};

struct SleepWindow {
  gax_base::Timestamp start{};
  gax_base::Timestamp end{};
  std::optional<std::uint32_t> asleep_duration_minutes;
  std::map<std::string, std::uint32_t> stage_minutes;
  std::optional<double> confidence;  // a 32-bit value, widened
  std::optional<std::string> source;
};

struct ActivitySummary {
  std::string date;  // YYYY-MM-DD
  std::optional<std::uint32_t> steps;
  std::optional<double> active_energy_kcal;
  std::optional<double> resting_energy_kcal;
  std::optional<std::uint32_t> standing_minutes;
  std::optional<std::uint32_t> exercise_minutes;
  std::optional<std::uint32_t> move_minutes;
  std::optional<std::uint32_t> resting_heart_rate_bpm;
  std::optional<double> hrv_ms;
  std::optional<std::string> source;
};

std::string format_date(std::chrono::year_month_day d);

// The readers of Fitbit's replies: the sleep logs (wall-clock times placed by `to_utc`; a log
// without a readable start is left out) and one day's activity summary.
std::vector<SleepWindow> parse_sleep_logs(const boost::json::value& reply,
                                          const std::function<gax_base::Timestamp(gax_base::Timestamp)>& to_utc);
ActivitySummary parse_activity_summary(const boost::json::value& reply, std::chrono::year_month_day date);
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);
// A failed request's detail: "GET {path} -> {status}: " then Fitbit's first error type and message,
// cut short and with `secrets` (the token) and anything shaped like a credential taken out; the
// reply's size when the body is no Fitbit error object.
std::string failed_request_text(std::string_view path, int status, std::string_view body,
                                std::span<const std::string_view> secrets);

struct HealthContext {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_services::HttpClientFactory> http;
  std::shared_ptr<SecretKeeper> secrets;  // null: the environment alone
  std::stop_token stop;
};

// Serves one call (made for each operation): the token is read once, on first need, and every
// request of the call sends it; the next call, with a client of its own, reads it again.
class FitbitClient {
 public:
  explicit FitbitClient(HealthContext ctx);
  bool is_configured() const;
  std::expected<boost::json::value, HealthError> get(std::string_view path);
  // The profile's zone as a converter from a local wall-clock time to UTC.
  std::expected<std::function<gax_base::Timestamp(gax_base::Timestamp)>, HealthError> local_to_utc();
  std::expected<std::vector<SleepWindow>, HealthError> sleep(std::chrono::year_month_day start,
                                                             std::chrono::year_month_day end);
  std::expected<ActivitySummary, HealthError> activity(std::chrono::year_month_day date);

 private:
  std::optional<std::string> token() const;
  std::optional<std::string> read_token() const;
  HealthContext ctx_;
  std::shared_ptr<gax_http::Client> http_;
  mutable std::optional<std::optional<std::string>> token_;  // read once, on first need
};

boost::json::object pending();
boost::json::object status();
boost::json::object sleep_windows(FitbitClient& f, gax_base::Timestamp start, gax_base::Timestamp end);
boost::json::object activity(FitbitClient& f, std::chrono::year_month_day start, std::chrono::year_month_day end);
boost::json::object workouts();

}  // namespace gax_personal::health

GAX_JSON_DECLARE(gax_personal::health::SleepWindow)
GAX_JSON_DECLARE(gax_personal::health::ActivitySummary)
