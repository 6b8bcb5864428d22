#include "gax_daemon_client/proxy/skills.hpp"

#include "gax_daemon_client/internal/proxy_params.hpp"
#include "gax_json/value.hpp"
#include <boost/asio/awaitable.hpp>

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
constexpr Row kExport{"skill.export", Path::call, {}, {}, "skill.export returned unexpected shape: {}"};
constexpr Row kImport{"skill.import"};
constexpr Row kRepair{"skill.repair"};
constexpr Row kReport{"skill.report", Path::call, {}, "serialize skill.report result: {}"};
constexpr Row kEvolve{"skills.evolve", Path::call, "invalid events JSON: {}", "serialize skills.evolve result: {}"};
constexpr Row kDistill{"skills.distill", Path::call, "invalid events JSON: {}", "serialize skills.distill result: {}"};
constexpr Row kIngestDistilled{"skills.ingest_distilled",
                               Path::call,
                               "invalid skills JSON: {}",
                               {},
                               "ingest_distilled returned unexpected shape: {}"};
constexpr Row kIngestProvisional{"skills.ingest_provisional",
                                 Path::call,
                                 "invalid skills JSON: {}",
                                 {},
                                 "ingest_provisional returned unexpected shape: {}"};
constexpr Row kDomains{"skills.domains_needing_evolution", Path::call, {}, {}, "parse domains: {}"};

Proxy<std::uint64_t> ingested(Client client, const Row& row, Json params) {
  auto r = co_await send(client, row, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return strict_count_member(row, *r, "ingested");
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
  boost::json::object params{{"key", key}};
  auto r = co_await send(client, kExport, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (r->is_null()) co_return std::optional<std::string>();
  if (r->is_string()) co_return std::optional<std::string>(std::string(r->get_string()));
  co_return std::unexpected(fill(kExport.decode_fault, gax_json::write(*r)));
}

Proxy<bool> proxy_skill_import(Client client, std::string markdown) {
  boost::json::object params{{"markdown", markdown}};
  auto r = co_await send(client, kImport, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return decode_skill_import_receipt(*r);
}

Proxy<std::optional<std::string>> proxy_skill_repair(Client client, std::string skill_name) {
  boost::json::object params{{"skill_name", skill_name}};
  auto r = co_await send(client, kRepair, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  const auto* o = r->if_object();
  const auto* code = o ? o->if_contains("code") : nullptr;
  if (code && code->is_string()) co_return std::optional<std::string>(std::string(code->get_string()));
  co_return std::optional<std::string>();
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
  auto r = co_await send(client, kDomains, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return string_list(kDomains, *r);
}

}  // namespace gax_daemon_client::proxy
