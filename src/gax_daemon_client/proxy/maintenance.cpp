#include "gax_daemon_client/proxy/maintenance.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_MAINTENANCE_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)
GAX_MAINTENANCE_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)

namespace {
// Rows: method, path, request fault, reply fault.
constexpr Row kSelfhealDetections{"selfheal.detections", Path::call, "invalid selfheal.detections query JSON: {}",
                                  "serialize selfheal.detections: {}"};
constexpr Row kMetricsAlerts{"metrics.alerts", Path::call, "invalid metrics.alerts thresholds JSON: {}",
                             "serialize metrics.alerts result: {}"};
constexpr Row kSelfhealFix{"selfheal.fix", Path::call, {}, "serialize selfheal.fix: {}"};
constexpr Row kSelfhealDismiss{"selfheal.dismiss", Path::call, {}, "serialize selfheal.dismiss: {}"};
constexpr Row kForemanPlan{"foreman.plan", Path::call, {}, "serialize plan: {}"};
constexpr Row kForemanRun{"foreman.run", Path::call, {}, "serialize run: {}"};
constexpr Row kFleetComposite{"fleet.composite", Path::call, {}, "serialize composite: {}"};
constexpr Row kFleetWorkerSet{"fleet.worker.set", Path::host_management, {}, "serialize worker config: {}"};
}  // namespace

Proxy<std::string> proxy_selfheal_detections(Client client, std::optional<std::string> query_json) {
  return optional_pass_through(std::move(client), kSelfhealDetections, std::move(query_json), Fixed::empty_object);
}
Proxy<std::string> proxy_metrics_alerts(Client client, std::optional<std::string> thresholds_json) {
  return optional_pass_through(std::move(client), kMetricsAlerts, std::move(thresholds_json), Fixed::null);
}
Proxy<std::string> proxy_selfheal_fix(Client client, std::string dedup_key) {
  return with_params(std::move(client), kSelfhealFix, boost::json::object{{"dedup_key", dedup_key}});
}
Proxy<std::string> proxy_selfheal_dismiss(Client client, std::string dedup_key) {
  return with_params(std::move(client), kSelfhealDismiss, boost::json::object{{"dedup_key", dedup_key}});
}

Proxy<std::string> proxy_foreman_plan(Client client, std::string goal, std::optional<std::string> repo,
                                      std::optional<std::uint32_t> max_attempts) {
  boost::json::object p{{"goal", goal}};
  if (repo) p["repo"] = *repo;
  if (max_attempts) p["max_attempts"] = static_cast<std::uint64_t>(*max_attempts);
  return with_params(std::move(client), kForemanPlan, std::move(p));
}

Proxy<std::string> proxy_foreman_run(Client client, ForemanRun a) {
  boost::json::object p{{"goal", a.goal}};
  if (a.repo) p["repo"] = *a.repo;
  if (a.adapter) p["adapter"] = *a.adapter;
  if (a.verify_command) p["verify_command"] = string_array(*a.verify_command);
  if (a.union_verify_command) p["union_verify_command"] = string_array(*a.union_verify_command);
  if (a.max_attempts) p["max_attempts"] = static_cast<std::uint64_t>(*a.max_attempts);
  if (a.distributed) p["distributed"] = *a.distributed;
  if (a.workers) p["workers"] = string_array(*a.workers);
  return with_params(std::move(client), kForemanRun, std::move(p));
}

Proxy<std::string> proxy_fleet_composite(Client client, std::optional<bool> include_remote,
                                         std::optional<std::uint64_t> timeout_ms) {
  boost::json::object p;
  if (include_remote) p["include_remote"] = *include_remote;
  if (timeout_ms) p["timeout_ms"] = *timeout_ms;
  return with_params(std::move(client), kFleetComposite, std::move(p));
}

Proxy<std::string> proxy_fleet_worker_set(Client client, FleetWorkerSettings s) {
  boost::json::object p;
  if (s.accepts_work) p["accepts_work"] = *s.accepts_work;
  if (s.repos) p["repos"] = string_array(*s.repos);
  if (s.max_parallel) p["max_parallel"] = static_cast<std::uint64_t>(*s.max_parallel);
  if (s.local_parallel) p["local_parallel"] = static_cast<std::uint64_t>(*s.local_parallel);
  if (s.dispatches_per_hour) p["dispatches_per_hour"] = static_cast<std::uint64_t>(*s.dispatches_per_hour);
  if (s.max_subtask_secs) p["max_subtask_secs"] = *s.max_subtask_secs;
  if (s.allowed_tools) p["allowed_tools"] = string_array(*s.allowed_tools);
  if (s.fetch_missing_base) p["fetch_missing_base"] = *s.fetch_missing_base;
  if (s.fetch_remote) p["fetch_remote"] = *s.fetch_remote;
  return with_params(std::move(client), kFleetWorkerSet, std::move(p));
}

}  // namespace gax_daemon_client::proxy
