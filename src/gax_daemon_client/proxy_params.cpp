#include "gax_daemon_client/internal/proxy_params.hpp"

#include <boost/asio/awaitable.hpp>
#include <cmath>

#include "gax_http/client.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client {

namespace {
// The reply told by its size: a daemon result may carry credentials.
std::string sized(const boost::json::value& reply) {
  return " (" + gax_http::reply_size_text(gax_json::write(reply).size()) + ")";
}
}  // namespace

Task<std::expected<std::string, std::string>> call_json(std::shared_ptr<DaemonClient> client, std::string method,
                                                        std::string params_json) {
  auto params = gax_json::parse(params_json);
  if (!params) co_return std::unexpected(gax_json::invalid_json(method + " params", params.error()));
  auto r = co_await client->call(method, std::move(*params));
  if (!r) co_return std::unexpected(r.error());
  co_return gax_json::write(*r);
}

boost::json::object state_params(boost::json::object params, const std::optional<std::string>& tenant) {
  if (tenant && !tenant->empty()) params["tenant_id"] = *tenant;
  return params;
}

boost::json::object utility_set_params(double w, std::optional<double> e) {
  auto num = [](double d) { return std::isfinite(d) ? boost::json::value(d) : boost::json::value(nullptr); };
  boost::json::object o{{"utility_weight", num(w)}};
  if (e) o["utility_exploration"] = num(*e);
  return o;
}

std::expected<std::string, std::string> granted_tier_from(std::string_view method, const boost::json::value& reply) {
  if (const auto* o = reply.if_object())
    if (const auto* t = o->if_contains("granted_tier"); t && t->is_string()) return std::string(t->get_string());
  return std::unexpected(std::string(method) + " response holds no string 'granted_tier'" + sized(reply));
}

std::expected<bool, std::string> decode_skill_import_receipt(const boost::json::value& reply) {
  const auto* o = reply.if_object();
  const auto* imported = o ? o->if_contains("imported") : nullptr;
  if (!imported || !imported->is_bool())
    return std::unexpected("skill.import response holds no boolean 'imported'" + sized(reply));
  if (imported->get_bool()) return true;
  if (const auto* p = o->if_contains("pending_approval"); p && !p->is_null())
    return std::unexpected(
        "skill import awaits original receiver approval; use daemon_call for the complete skill.import review "
        "receipt" +
        sized(reply));
  return false;
}

}  // namespace gax_daemon_client
