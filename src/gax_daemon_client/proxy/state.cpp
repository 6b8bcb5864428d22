#include "gax_daemon_client/proxy/state.hpp"

#include <boost/asio/awaitable.hpp>

#include "gax_daemon_client/internal/proxy_params.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client::proxy {

GAX_STATE_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_STATE_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)

namespace {
// Rows: method, path, request fault, reply fault, decode fault. Where the
// writer's text stands alone the reply fault is "{}".
constexpr Row kStateGet{"state.get"};
constexpr Row kStateSet{"state.set", Path::call, "invalid value JSON for state.set: {}"};
constexpr Row kStateKeys{"state.keys", Path::call, {}, {}, "state.keys returned no string array: {}"};
constexpr Row kStateExists{"state.exists", Path::call, {}, {}, "state.exists returned non-boolean ({})"};
constexpr Row kStateSnapshot{"state.snapshot", Path::call, {}, "serialize state.snapshot: {}"};
constexpr Row kEventsCount{"events.count", Path::call, {}, {}, "events.count returned non-u64 ({})"};
constexpr Row kEventsRetention{"events.retention", Path::call, "invalid retention policy JSON: {}",
                               "serialize events.retention result: {}"};
constexpr Row kEventsChainEnable{"events.chain.enable"};
constexpr Row kPolicyRegister{"policy.register", Path::call, "invalid policy params JSON: {}"};
constexpr Row kPolicyList{"policy.list", Path::call, {}, "{}"};
constexpr Row kPolicyUnregister{"policy.unregister"};
constexpr Row kPermissionGetTier{"permission.get_tier"};
constexpr Row kPermissionSetTier{"permission.set_tier"};
constexpr Row kReplanSetConfig{"replan.set_config"};

Outcome<std::string> granted_tier(const Row& row, const Json& r) { return granted_tier_from(row.method, r); }
Proxy<std::string> tier(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), granted_tier);
}

Outcome<bool> exists_flag(const Row& row, const Json& r) {
  if (r.is_bool()) return r.get_bool();
  return std::unexpected(decode_fault(row, r));
}
Outcome<std::string> policies_of(const Row&, const Json& r) { return member_reply(r, "policies"); }
Outcome<std::uint64_t> policies_removed(const Row&, const Json& r) { return lenient_count_member(r, "removed"); }
}  // namespace

// A writer failure cannot happen, so unlike a silent "null" every failure of
// the call reaches the caller; a missing key is the daemon's null.
Proxy<std::string> proxy_state_get(Client client, std::string key, std::optional<std::string> tenant) {
  return with_params(std::move(client), kStateGet, state_params(boost::json::object{{"key", key}}, tenant));
}

Proxy<void> proxy_state_set(Client client, std::string key, std::string value_json, std::optional<std::string> tenant) {
  auto value = parse_request(kStateSet, value_json);
  if (!value) co_return std::unexpected(std::move(value.error()));
  Json params = state_params(boost::json::object{{"key", key}, {"value", std::move(*value)}}, tenant);
  co_return co_await discard(std::move(client), kStateSet, std::move(params));
}

Proxy<Texts> proxy_state_keys(Client client, std::optional<std::string> tenant) {
  return decoded(std::move(client), kStateKeys, state_params(boost::json::object(), tenant), string_list);
}

Proxy<bool> proxy_state_exists(Client client, std::string key, std::optional<std::string> tenant) {
  return decoded(std::move(client), kStateExists, state_params(boost::json::object{{"key", key}}, tenant), exists_flag);
}

Proxy<std::string> proxy_state_snapshot(Client client, std::optional<std::string> tenant) {
  return with_params(std::move(client), kStateSnapshot, state_params(boost::json::object(), tenant));
}

Proxy<std::uint64_t> proxy_events_count(Client client) {
  return decoded(std::move(client), kEventsCount, nullptr, strict_count);
}

Proxy<std::string> proxy_events_retention(Client client, std::optional<std::string> policy_json) {
  Json params = nullptr;
  if (policy_json) {
    auto policy = parse_request(kEventsRetention, *policy_json);
    if (!policy) co_return std::unexpected(std::move(policy.error()));
    params = boost::json::object{{"policy", std::move(*policy)}};
  }
  co_return co_await with_params(std::move(client), kEventsRetention, std::move(params));
}

Proxy<void> proxy_events_chain_enable(Client client) { return discard(std::move(client), kEventsChainEnable, nullptr); }

Proxy<void> proxy_policy_register(Client client, std::string params_json) {
  auto params = parse_request(kPolicyRegister, params_json);
  if (!params) co_return std::unexpected(std::move(params.error()));
  co_return co_await discard(std::move(client), kPolicyRegister, std::move(*params));
}

Proxy<std::string> proxy_policy_list(Client client) {
  return decoded(std::move(client), kPolicyList, boost::json::object(), policies_of);
}

Proxy<std::uint64_t> proxy_policy_unregister(Client client, std::string name) {
  return decoded(std::move(client), kPolicyUnregister, boost::json::object{{"name", name}}, policies_removed);
}

Proxy<std::string> proxy_permission_get_tier(Client client) {
  return tier(std::move(client), kPermissionGetTier, boost::json::object());
}
Proxy<std::string> proxy_permission_set_tier(Client client, std::string tier_name) {
  return tier(std::move(client), kPermissionSetTier, boost::json::object{{"tier", tier_name}});
}

Proxy<void> proxy_replan_set_config(Client client, std::uint32_t max_replans, std::uint64_t delay_ms,
                                    bool verify_before_execute, bool replan_on_rejected) {
  boost::json::object p{{"max_replans", static_cast<std::uint64_t>(max_replans)},
                        {"delay_ms", delay_ms},
                        {"verify_before_execute", verify_before_execute},
                        {"replan_on_rejected", replan_on_rejected}};
  return discard(std::move(client), kReplanSetConfig, std::move(p));
}

}  // namespace gax_daemon_client::proxy
