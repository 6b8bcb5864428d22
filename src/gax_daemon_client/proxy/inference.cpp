#include "gax_daemon_client/proxy/inference.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_INFERENCE_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_INFERENCE_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)

namespace {
// Typed rows: method, path, request fault (of the JSON-text argument), reply fault.
constexpr Row kEmbed{"embed", Path::call, "invalid texts JSON: {}", "serialize embed result: {}"};
constexpr Row kClassify{"classify", Path::call, "invalid labels JSON: {}", "serialize classify result: {}"};
constexpr Row kTokenize{"tokenize", Path::call, {}, "serialize tokenize result: {}"};
constexpr Row kDetokenize{"detokenize", Path::call, {}, "serialize detokenize result: {}"};
constexpr Row kModelsRoute{"models.route", Path::call, {}, "serialize models.route result: {}"};
constexpr std::string_view kResourcePolicyFault = "invalid resource policy JSON: {}";
}  // namespace

Proxy<std::string> proxy_embed(Client client, std::string texts_json, std::optional<std::string> model) {
  auto texts = parse_request(kEmbed, texts_json);
  if (!texts) co_return std::unexpected(std::move(texts.error()));
  boost::json::object p{{"texts", std::move(*texts)}};
  if (model) p["model"] = *model;
  co_return co_await with_params(std::move(client), kEmbed, std::move(p));
}

Proxy<std::string> proxy_classify(Client client, std::string text, std::string labels_json,
                                  std::optional<std::string> model) {
  auto labels = parse_request(kClassify, labels_json);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  boost::json::object p{{"text", text}, {"labels", std::move(*labels)}};
  if (model) p["model"] = *model;
  co_return co_await with_params(std::move(client), kClassify, std::move(p));
}

Proxy<std::string> proxy_tokenize(Client client, std::string model, std::string text) {
  return with_params(std::move(client), kTokenize, boost::json::object{{"model", model}, {"text", text}});
}

Proxy<std::string> proxy_detokenize(Client client, std::string model, std::vector<std::uint32_t> tokens) {
  boost::json::array t;
  t.reserve(tokens.size());
  for (auto v : tokens) t.emplace_back(static_cast<std::uint64_t>(v));
  return with_params(std::move(client), kDetokenize, boost::json::object{{"model", model}, {"tokens", std::move(t)}});
}

Proxy<std::string> proxy_models_route(Client client, std::string prompt, std::optional<Json> intent) {
  boost::json::object p{{"prompt", prompt}};
  if (intent) p["intent"] = std::move(*intent);
  return with_params(std::move(client), kModelsRoute, std::move(p));
}

Proxy<std::string> proxy_models_pull(Client client, std::string name) {
  return proxy_model_management_mutation(std::move(client), "models.pull", boost::json::object{{"name", name}});
}
Proxy<std::string> proxy_models_adopt(Client client, std::string model_id) {
  return proxy_model_management_mutation(std::move(client), "models.adopt",
                                         boost::json::object{{"model_id", model_id}});
}
Proxy<std::string> proxy_models_remove(Client client, std::string model_id) {
  return proxy_model_management_mutation(std::move(client), "models.remove",
                                         boost::json::object{{"model_id", model_id}});
}
Proxy<std::string> proxy_models_resource_policy_set(Client client, std::string policy_json) {
  auto policy = parse_json_arg(kResourcePolicyFault, policy_json);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  co_return co_await proxy_model_management_mutation(std::move(client), "models.resource_policy.set",
                                                     std::move(*policy));
}
Proxy<std::string> proxy_models_preflight(Client client, std::string model_id, std::uint64_t context_tokens) {
  return proxy_model_management_call(std::move(client), "models.preflight",
                                     boost::json::object{{"context_tokens", context_tokens}, {"model_id", model_id}});
}
Proxy<std::string> proxy_models_resource_policy_get(Client client) {
  return proxy_model_management_call(std::move(client), "models.resource_policy.get", boost::json::object());
}

}  // namespace gax_daemon_client::proxy
