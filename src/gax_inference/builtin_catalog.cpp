#include "gax_inference/builtin_catalog.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"
#include "gax_home/env.hpp"
#include "gax_inference/engine/openrouter.hpp"

namespace gax_inference {
namespace {

constexpr std::string_view kText =
#include "builtin_catalog_text.inc"
    ;

const std::vector<ModelSchema>& parsed() {
  // A function-local static: the first caller parses while concurrent callers wait.
  static const std::vector<ModelSchema>& rows = *new std::vector<ModelSchema>([] {
    auto r = gax_json::from_str<std::vector<ModelSchema>>(kText);
    if (!r) {
      gax_base::logger(gax_base::log_target::inference)->critical("builtin catalog: {}", r.error().message());
      std::fputs("builtin_catalog.json failed to parse \u2014 fix the JSON, not this code\n", stderr);
      std::abort();
    }
    return std::move(*r);
  }());
  return rows;
}

void replace(std::string& field, const std::string& from, const std::string& to) {
  if (from != to && field.starts_with(from)) field.replace(0, from.size(), to);
}

}  // namespace

std::string_view builtin_catalog_text() { return kText; }

std::vector<ModelSchema> builtin_catalog() { return builtin_catalog(BuiltinCatalogSettings{}); }

std::vector<ModelSchema> builtin_catalog(const BuiltinCatalogSettings& settings) {
  static const BuiltinCatalogSettings& defaults = *new BuiltinCatalogSettings();
  std::vector<ModelSchema> rows = parsed();
  for (auto& row : rows) {
    if (auto* remote = std::get_if<source::RemoteApi>(&row.source)) {
      if (remote->endpoint == defaults.anthropic_messages_endpoint)
        remote->endpoint = settings.anthropic_messages_endpoint;
      else if (remote->endpoint == defaults.openai_api_base)
        remote->endpoint = settings.openai_api_base;
      else if (remote->endpoint == defaults.google_api_base)
        remote->endpoint = settings.google_api_base;
    } else if (auto* p = std::get_if<source::Proprietary>(&row.source)) {
      if (p->endpoint == defaults.elevenlabs_api_base)
        p->endpoint = settings.elevenlabs_api_base;
      else if (p->endpoint == defaults.chatgpt_backend_base)
        p->endpoint = settings.chatgpt_backend_base;
      else if (p->endpoint == defaults.maker_api_base)
        p->endpoint = settings.maker_api_base;
      if (auto* oauth = std::get_if<auth::OAuth2Pkce>(&p->auth)) {
        if (oauth->authority == defaults.maker_api_base) oauth->authority = settings.maker_api_base;
        if (oauth->client_id == defaults.maker_oauth_client_id) oauth->client_id = settings.maker_oauth_client_id;
      }
    }
    for (auto& b : row.public_benchmarks)
      if (b.source_url) replace(*b.source_url, defaults.benchmark_source_base, settings.benchmark_source_base);
  }
  // The curated rows come after the document's, once per call; they name the maker's client of
  // the gateway themselves, so the settings' client id does not apply to them.
  static const gax_home::MapEnv& no_env = *new gax_home::MapEnv();
  auto curated = openrouter::curated_schemas(settings.env ? *settings.env : no_env, settings.maker_api_base);
  rows.reserve(rows.size() + curated.size());
  std::move(curated.begin(), curated.end(), std::back_inserter(rows));
  return rows;
}

}  // namespace gax_inference
