#include "gax_daemon_client/proxy/memory.hpp"

#include <boost/asio/awaitable.hpp>

#include "gax_daemon_client/internal/proxy_params.hpp"

namespace gax_daemon_client::proxy {

GAX_MEMORY_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_MEMORY_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)
GAX_MEMORY_JSON_PROXIES(GAX_PROXY_DEFINE_JSON)

namespace {
// Typed rows: method, path, request fault, reply fault, decode fault.
constexpr Row kAddFact{"memory.add_fact", Path::call, {}, {}, "memory.add_fact returned non-u64 ({})"};
constexpr Row kFactCount{"memory.fact_count", Path::call, {}, {}, "memory.fact_count returned non-u64 ({})"};
constexpr Row kLoad{"memory.load", Path::call, {}, {}, "memory.load returned non-u64 ({})"};
constexpr Row kPersist{"memory.persist", Path::call, {}, {}, "memory.persist returned non-u64 ({})"};
constexpr Row kQuery{"memory.query", Path::call, {}, "serialize memory.query result: {}"};
constexpr Row kBuildContext{"memory.build_context"};
constexpr Row kBuildContextFast{"memory.build_context_fast"};
constexpr Row kUtilitySet{"memory.utility_set", Path::call, {}, "serialize utility_set result: {}"};

Proxy<std::uint64_t> counted(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), strict_count);
}

// The context text; any other reply is no context.
Outcome<std::string> context_of(const Row&, const Json& r) {
  return r.is_string() ? std::string(r.get_string()) : std::string();
}

Proxy<std::string> context_text(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), context_of);
}
}  // namespace

Proxy<std::uint64_t> proxy_memory_add_fact(Client client, std::string subject, std::string body,
                                           std::optional<std::string> kind, std::optional<double> confidence,
                                           std::optional<std::string> fact_id, std::optional<Texts> tags,
                                           std::optional<std::string> source) {
  boost::json::object p{{"subject", subject}, {"body", body}};
  if (kind) p["kind"] = *kind;
  if (confidence) p["confidence"] = number_or_null(*confidence);
  if (fact_id) p["fact_id"] = *fact_id;
  if (tags) p["tags"] = string_array(*tags);
  if (source) p["source"] = *source;
  return counted(std::move(client), kAddFact, std::move(p));
}

Proxy<std::uint64_t> proxy_memory_fact_count(Client client) { return counted(std::move(client), kFactCount, nullptr); }
Proxy<std::uint64_t> proxy_memory_load(Client client, std::string path) {
  return counted(std::move(client), kLoad, boost::json::object{{"path", path}});
}
Proxy<std::uint64_t> proxy_memory_persist(Client client, std::string path) {
  return counted(std::move(client), kPersist, boost::json::object{{"path", path}});
}

Proxy<std::string> proxy_memory_query(Client client, std::string query, std::optional<std::uint32_t> k) {
  boost::json::object p{{"query", query}};
  if (k) p["k"] = static_cast<std::uint64_t>(*k);
  return with_params(std::move(client), kQuery, std::move(p));
}

Proxy<std::string> proxy_memory_build_context(Client client, std::string query) {
  return context_text(std::move(client), kBuildContext, boost::json::object{{"query", query}});
}
Proxy<std::string> proxy_memory_build_context_fast(Client client, std::string query,
                                                   std::optional<std::uint32_t> model_context_window) {
  boost::json::object p{{"query", query}};
  if (model_context_window) p["model_context_window"] = static_cast<std::uint64_t>(*model_context_window);
  return context_text(std::move(client), kBuildContextFast, std::move(p));
}

Proxy<std::string> proxy_memory_utility_set(Client client, double utility_weight,
                                            std::optional<double> utility_exploration) {
  return with_params(std::move(client), kUtilitySet, utility_set_params(utility_weight, utility_exploration));
}

}  // namespace gax_daemon_client::proxy
