// Proxies of the daemon's skill library, evolution and governance methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_SKILL_PASS_PROXIES(X)                                                                               \
  X(skill_adopt_pack, "skill.adopt_pack", call, "invalid skill.adopt_pack request: {}",                         \
    "serialize skill.adopt_pack result: {}")                                                                    \
  X(skill_gate_deployment, "skill.gate_deployment", call, "invalid skill.gate_deployment request: {}",          \
    "serialize skill.gate_deployment result: {}")                                                               \
  X(skill_ingest_governed, "skill.ingest_governed", call, "invalid skill.ingest_governed request: {}",          \
    "serialize skill.ingest_governed result: {}")                                                               \
  X(skill_enforce_deployment, "skill.enforce_deployment", call, "invalid skill.enforce_deployment request: {}", \
    "serialize skill.enforce_deployment result: {}")

#define GAX_SKILL_FIXED_PROXIES(X) X(skills_gate, "skills.gate", call, empty_object, "serialize skills.gate result: {}")

#define GAX_SKILL_JSON_PROXIES(X) X(skill_ingest, "skill.ingest")

namespace gax_daemon_client::proxy {

GAX_SKILL_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_SKILL_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)
GAX_SKILL_JSON_PROXIES(GAX_PROXY_DECLARE_JSON)

Proxy<std::string> proxy_skill_find(Client client, std::string persona, std::string url, std::string task,
                                    std::optional<std::uint32_t> max_results);
Proxy<std::string> proxy_skill_meta(Client client, std::string key);
// With no text the params are null.
Proxy<std::string> proxy_skills_list(Client client, std::optional<std::string> params_json);
// No value for a null reply; the text of a string reply; any other reply fails.
Proxy<std::optional<std::string>> proxy_skill_export(Client client, std::string key);
// Whether the skill was imported (the receipt's `imported`).
Proxy<bool> proxy_skill_import(Client client, std::string markdown);
// The reply's string `code`; no value otherwise.
Proxy<std::optional<std::string>> proxy_skill_repair(Client client, std::string skill_name);
Proxy<std::string> proxy_skill_report(Client client, std::string skill_name, std::string outcome);
Proxy<std::string> proxy_skills_evolve(Client client, std::string events_json, std::string domain);
Proxy<std::string> proxy_skills_distill(Client client, std::string events_json);
// The reply's `ingested`, whole (never wrapped to 32 bits).
Proxy<std::uint64_t> proxy_skills_ingest_distilled(Client client, std::string skills_json);
Proxy<std::uint64_t> proxy_skills_ingest_provisional(Client client, std::string skills_json,
                                                     std::optional<std::string> tenant);
// The reply's array of strings.
Proxy<Texts> proxy_skills_domains_needing_evolution(Client client, std::optional<double> threshold);

}  // namespace gax_daemon_client::proxy
