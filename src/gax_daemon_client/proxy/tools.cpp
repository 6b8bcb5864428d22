#include "gax_daemon_client/proxy/tools.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_TOOLS_JSON_PROXIES(GAX_PROXY_DEFINE_JSON)

namespace {
// Rows: method, path, request fault, reply fault, decode fault. Where the
// writer's text stands alone the reply fault is "{}".
constexpr Row kToolsList{"tools.list", Path::call, {}, "{}"};
constexpr Row kToolsPoll{"tools.poll", Path::call, {}, "serialize tools.poll result: {}"};
constexpr Row kToolsCancel{"tools.cancel", Path::call, {}, {}, "tools.cancel returned no boolean 'cancelled' ({})"};
constexpr Row kToolsRegister{"tools.register"};
constexpr Row kToolsRegisterSchema{"tools.register", Path::call, "invalid ToolSchema JSON: {}"};
constexpr Row kToolsUnregister{"tools.unregister"};
constexpr Row kServerSchema{"server.schema", Path::call, {}, "{}"};
constexpr Row kRegisterAgentBasics{"agents.register_basics"};

Outcome<std::string> tools_of(const Row&, const Json& r) { return member_reply(r, "tools"); }
Outcome<bool> cancelled_flag(const Row& row, const Json& r) { return flag_member(row, r, "cancelled"); }
Outcome<std::uint64_t> tools_removed(const Row&, const Json& r) { return lenient_count_member(r, "removed"); }
}  // namespace

Proxy<std::string> proxy_tools_list(Client client) {
  return decoded(std::move(client), kToolsList, boost::json::object(), tools_of);
}

Proxy<std::optional<std::string>> proxy_tools_poll(Client client, std::string handle) {
  return decoded(std::move(client), kToolsPoll, boost::json::object{{"handle", handle}}, optional_reply);
}

Proxy<bool> proxy_tools_cancel(Client client, std::string handle) {
  return decoded(std::move(client), kToolsCancel, boost::json::object{{"handle", handle}}, cancelled_flag);
}

Proxy<void> proxy_tools_register(Client client, std::string name) {
  boost::json::array params;
  params.emplace_back(boost::json::object{{"name", name}});
  return discard(std::move(client), kToolsRegister, std::move(params));
}

Proxy<void> proxy_tools_register_schema(Client client, std::string schema_json) {
  auto schema = parse_request(kToolsRegisterSchema, schema_json);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  boost::json::array params;
  params.push_back(std::move(*schema));
  co_return co_await discard(std::move(client), kToolsRegisterSchema, std::move(params));
}

Proxy<std::uint64_t> proxy_tools_unregister(Client client, std::string name) {
  return decoded(std::move(client), kToolsUnregister, boost::json::object{{"name", name}}, tools_removed);
}

Proxy<std::string> proxy_server_schema(Client client) {
  return with_params(std::move(client), kServerSchema, boost::json::object());
}

Proxy<void> proxy_register_agent_basics(Client client) {
  return discard(std::move(client), kRegisterAgentBasics, nullptr);
}

}  // namespace gax_daemon_client::proxy
