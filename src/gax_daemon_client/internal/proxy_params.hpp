// Small shared pieces of the daemon method proxies: a JSON-text call and the
// params and reply helpers of a few method families.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_daemon_client/client.hpp"

namespace gax_daemon_client {

// Parses `params_json`, calls `method`, returns the result as compact JSON (members sorted).
Task<std::expected<std::string, std::string>> call_json(std::shared_ptr<DaemonClient> client, std::string method,
                                                        std::string params_json);

// Adds "tenant_id" when the tenant is present and not empty.
boost::json::object state_params(boost::json::object params, const std::optional<std::string>& tenant);

// {"utility_weight": w[, "utility_exploration": e]}; non-finite numbers become null.
boost::json::object utility_set_params(double utility_weight, std::optional<double> exploration);

// The "granted_tier" text of a permission-tier reply.
std::expected<std::string, std::string> granted_tier_from(std::string_view method, const boost::json::value& reply);

// Whether "skill.import" imported the skill.
std::expected<bool, std::string> decode_skill_import_receipt(const boost::json::value& reply);

}  // namespace gax_daemon_client
