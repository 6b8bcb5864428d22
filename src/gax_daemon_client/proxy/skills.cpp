#include "gax_daemon_client/proxy/skills.hpp"

#include <boost/asio/awaitable.hpp>

#include "gax_daemon_client/internal/proxy_params.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client::proxy {

GAX_SKILL_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_SKILL_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)
GAX_SKILL_JSON_PROXIES(GAX_PROXY_DEFINE_JSON)

namespace {
// Rows: method, path, request fault, reply fault, decode fault.
constexpr Row kFind{"skill.find", Path::call, {}, "serialize skill.find result: {}"};
constexpr Row kMeta{"skill.meta", Path::call, {}, "serialize skill.meta result: {}"};
constexpr Row kList{"skills.list", Path::call, "invalid skills.list params JSON: {}",
                    "serialize skills.list result: {}"};
constexpr Row kExport{"skill.export", Path::call, {}, {}, "skill.export returned neither a string nor null ({})"};
constexpr Row kImport{"skill.import"};
constexpr Row kRepair{"skill.repair"};
constexpr Row kReport{"skill.report", Path::call, {}, "serialize skill.report result: {}"};
constexpr Row kEvolve{"skills.evolve", Path::call, "invalid events JSON: {}", "serialize skills.evolve result: {}"};
constexpr Row kDistill{"skills.distill", Path::call, "invalid events JSON: {}", "serialize skills.distill result: {}"};
constexpr Row kIngestDistilled{"skills.ingest_distilled",
                               Path::call,
                               "invalid skills JSON: {}",
                               {},
                               "ingest_distilled returned no u64 'ingested' ({})"};
constexpr Row kIngestProvisional{"skills.ingest_provisional",
                                 Path::call,
                                 "invalid skills JSON: {}",
                                 {},
                                 "ingest_provisional returned no u64 'ingested' ({})"};
constexpr Row kDomains{"skills.domains_needing_evolution",
                       Path::call,
                       {},
                       {},
                       "skills.domains_needing_evolution returned no string array: {}"};

Outcome<std::uint64_t> ingested_count(const Row& row, const Json& r) { return strict_count_member(row, r, "ingested"); }
Proxy<std::uint64_t> ingested(Client client, const Row& row, Json params) {
  return decoded(std::move(client), row, std::move(params), ingested_count);
}

// The exported text; null is no skill.
Outcome<std::optional<std::string>> exported(const Row& row, const Json& r) {
  if (r.is_null()) return std::optional<std::string>();
  if (r.is_string()) return std::optional<std::string>(std::string(r.get_string()));
  return std::unexpected(decode_fault(row, r));
}

Outcome<bool> import_receipt(const Row&, const Json& r) { return decode_skill_import_receipt(r); }

// The repaired skill's code; a reply without one is no repair.
Outcome<std::optional<std::string>> repair_code(const Row&, const Json& r) {
  const auto* o = r.if_object();
  const auto* code = o ? o->if_contains("code") : nullptr;
  if (code && code->is_string()) return std::optional<std::string>(std::string(code->get_string()));
  return std::optional<std::string>();
}
}  // namespace

Proxy<std::string> proxy_skill_find(Client client, std::string persona, std::string url, std::string task,
                                    std::optional<std::uint32_t> max_results) {
  boost::json::object p{{"persona", persona}, {"url", url}, {"task", task}};
  if (max_results) p["max_results"] = static_cast<std::uint64_t>(*max_results);
  return with_params(std::move(client), kFind, std::move(p));
}

Proxy<std::string> proxy_skill_meta(Client client, std::string key) {
  return with_params(std::move(client), kMeta, boost::json::object{{"key", key}});
}

Proxy<std::string> proxy_skills_list(Client client, std::optional<std::string> params_json) {
  return optional_pass_through(std::move(client), kList, std::move(params_json), Fixed::null);
}

Proxy<std::optional<std::string>> proxy_skill_export(Client client, std::string key) {
  return decoded(std::move(client), kExport, boost::json::object{{"key", key}}, exported);
}

Proxy<bool> proxy_skill_import(Client client, std::string markdown) {
  return decoded(std::move(client), kImport, boost::json::object{{"markdown", markdown}}, import_receipt);
}

Proxy<std::optional<std::string>> proxy_skill_repair(Client client, std::string skill_name) {
  return decoded(std::move(client), kRepair, boost::json::object{{"skill_name", skill_name}}, repair_code);
}

Proxy<std::string> proxy_skill_report(Client client, std::string skill_name, std::string outcome) {
  return with_params(std::move(client), kReport, boost::json::object{{"skill_name", skill_name}, {"outcome", outcome}});
}

Proxy<std::string> proxy_skills_evolve(Client client, std::string events_json, std::string domain) {
  auto events = parse_request(kEvolve, events_json);
  if (!events) co_return std::unexpected(std::move(events.error()));
  boost::json::object params{{"events", std::move(*events)}, {"domain", domain}};
  co_return co_await with_params(std::move(client), kEvolve, std::move(params));
}

Proxy<std::string> proxy_skills_distill(Client client, std::string events_json) {
  auto events = parse_request(kDistill, events_json);
  if (!events) co_return std::unexpected(std::move(events.error()));
  boost::json::object params{{"events", std::move(*events)}};
  co_return co_await with_params(std::move(client), kDistill, std::move(params));
}

Proxy<std::uint64_t> proxy_skills_ingest_distilled(Client client, std::string skills_json) {
  auto skills = parse_request(kIngestDistilled, skills_json);
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  boost::json::object params{{"skills", std::move(*skills)}};
  co_return co_await ingested(std::move(client), kIngestDistilled, std::move(params));
}

Proxy<std::uint64_t> proxy_skills_ingest_provisional(Client client, std::string skills_json,
                                                     std::optional<std::string> tenant) {
  auto skills = parse_request(kIngestProvisional, skills_json);
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  boost::json::object params{{"skills", std::move(*skills)}};
  if (tenant) params["tenant"] = *tenant;
  co_return co_await ingested(std::move(client), kIngestProvisional, std::move(params));
}

Proxy<Texts> proxy_skills_domains_needing_evolution(Client client, std::optional<double> threshold) {
  boost::json::object params;
  if (threshold) params["threshold"] = number_or_null(*threshold);
  return decoded(std::move(client), kDomains, std::move(params), string_list);
}

}  // namespace gax_daemon_client::proxy
