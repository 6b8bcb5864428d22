// Proxies of the daemon's self-healing, metrics, evolution, coding-foreman
// and fleet methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_MAINTENANCE_FIXED_PROXIES(X)                                                    \
  X(heal_run, "heal.run", call, null, "serialize heal.run: {}")                             \
  X(heal_status, "heal.status", call, null, "serialize heal.status: {}")                    \
  X(selfheal_status, "selfheal.status", call, null, "serialize selfheal.status: {}")        \
  X(selfheal_run, "selfheal.run", call, null, "serialize selfheal.run: {}")                 \
  X(metrics_summary, "metrics.summary", call, null, "serialize metrics.summary result: {}") \
  X(fleet_inventory, "fleet.inventory", call, empty_object, "serialize inventory: {}")      \
  X(fleet_worker_get, "fleet.worker.get", call, empty_object, "serialize worker config: {}")

#define GAX_MAINTENANCE_PASS_PROXIES(X)                                           \
  X(evolution_plan, "evolution.plan", call, "invalid evolution.plan request: {}", \
    "serialize evolution.plan result: {}")                                        \
  X(evolution_run, "evolution.run", call, "invalid evolution.run request: {}", "serialize evolution.run result: {}")

namespace gax_daemon_client::proxy {

GAX_MAINTENANCE_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)
GAX_MAINTENANCE_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)

// With no query the params are {}; a given query (even an empty text) is parsed.
Proxy<std::string> proxy_selfheal_detections(Client client, std::optional<std::string> query_json);
// With no thresholds the params are null.
Proxy<std::string> proxy_metrics_alerts(Client client, std::optional<std::string> thresholds_json);
Proxy<std::string> proxy_selfheal_fix(Client client, std::string dedup_key);
Proxy<std::string> proxy_selfheal_dismiss(Client client, std::string dedup_key);
Proxy<std::string> proxy_foreman_plan(Client client, std::string goal, std::optional<std::string> repo,
                                      std::optional<std::uint32_t> max_attempts);

// The arguments of "foreman.run"; each optional one becomes its member only when given.
struct ForemanRun {
  std::string goal;
  std::optional<std::string> repo;
  std::optional<std::string> adapter;
  std::optional<Texts> verify_command;
  std::optional<Texts> union_verify_command;
  std::optional<std::uint32_t> max_attempts;
  std::optional<bool> distributed;
  std::optional<Texts> workers;
};
Proxy<std::string> proxy_foreman_run(Client client, ForemanRun args);

Proxy<std::string> proxy_fleet_composite(Client client, std::optional<bool> include_remote,
                                         std::optional<std::uint64_t> timeout_ms);

// This instance's settings as a fleet worker; each given one becomes its member.
struct FleetWorkerSettings {
  std::optional<bool> accepts_work;
  std::optional<Texts> repos;
  std::optional<std::uint32_t> max_parallel;
  std::optional<std::uint32_t> local_parallel;
  std::optional<std::uint32_t> dispatches_per_hour;
  std::optional<std::uint64_t> max_subtask_secs;
  std::optional<Texts> allowed_tools;
  std::optional<bool> fetch_missing_base;
  std::optional<std::string> fetch_remote;
};
// An operator grant (which peers may run coding tools against which
// checkouts), so it is sent with host-management authority.
Proxy<std::string> proxy_fleet_worker_set(Client client, FleetWorkerSettings settings);

}  // namespace gax_daemon_client::proxy
