#include "gax_external_agents/entry.hpp"

#include <map>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_external_agents/detection.hpp"
#include "gax_external_agents/health.hpp"

namespace gax_external_agents::entry {

namespace {

void attach(std::vector<types::ExternalAgentSpec>& specs, const std::vector<health::ExternalAgentHealth>& reports,
            bool only_executable) {
  std::map<std::string, const health::ExternalAgentHealth*> by_id;
  for (const auto& r : reports) by_id.emplace(r.id, &r);
  for (auto& s : specs) {
    if (only_executable && types::is_not_executable(s)) continue;
    if (auto it = by_id.find(s.id); it != by_id.end()) s.health = *it->second;
  }
}

}  // namespace

std::shared_ptr<DetectionCache> process_detection_cache() {
  static const auto& cache = *new auto(std::make_shared<DetectionCache>());
  return cache;
}

gax_async::Task<std::vector<types::ExternalAgentSpec>> list_external(Host host, std::shared_ptr<DetectionCache> cache,
                                                                     bool include_health) {
  std::vector<types::ExternalAgentSpec> copy;
  {
    // Held across the first detection, so concurrent first listings detect once.
    auto guard = co_await cache->mutex.lock();
    if (!cache->list) {
      auto fresh = co_await detection::detect(host);
      cache->list = std::move(fresh);
    }
    copy = *cache->list;
  }
  if (include_health) {
    auto reports = co_await health::check_all(host, copy, false);
    attach(copy, reports, false);
  }
  co_return copy;
}

gax_async::Task<std::vector<types::ExternalAgentSpec>> detect_external(Host host, std::shared_ptr<DetectionCache> cache,
                                                                       bool include_health) {
  auto fresh = co_await detection::detect(host);
  if (include_health) {
    std::vector<types::ExternalAgentSpec> runnable;
    for (const auto& s : fresh)
      if (!types::is_not_executable(s)) runnable.push_back(s);
    auto reports = co_await health::check_all(host, runnable, true);
    attach(fresh, reports, true);
  }
  auto stored = fresh;
  for (auto& s : stored)
    if (!types::is_not_executable(s)) s.health.reset();
  {
    auto guard = co_await cache->mutex.lock();
    cache->list = std::move(stored);
  }
  co_return fresh;
}

gax_async::Task<std::expected<HealthAnswer, std::string>> health_external(Host host, std::optional<std::string> id,
                                                                          bool force) {
  auto specs = co_await detection::detect(host);
  if (!id) {
    auto all = co_await health::check_all(host, std::move(specs), force);
    co_return HealthAnswer(std::move(all));
  }
  const std::string unknown = "no detected external agent with id `" + gax_base::excerpt(*id) + "`";
  for (const auto& s : specs) {
    if (s.id != *id) continue;
    if (types::is_not_executable(s) && s.health) co_return HealthAnswer(*s.health);
    auto adapter = types::adapter_from_wire(s.id);
    if (!adapter) co_return std::unexpected(unknown);
    auto h = co_await health::check_one_inner(host, *adapter, s.binary_path, force);
    co_return HealthAnswer(std::move(h));
  }
  co_return std::unexpected(unknown);
}

std::expected<runner::InvokeOptions, std::string> options_from_text(const std::optional<std::string>& text) {
  const std::string given = text.value_or("{}");
  runner::InvokeOptions o;
  if (!gax_base::is_blank(given)) {
    auto parsed = runner::parse_options(given);
    if (!parsed) return std::unexpected("invalid options: " + parsed.error().message());
    o = std::move(*parsed);
  }
  return o.with_public_timeout_policy();
}

}  // namespace gax_external_agents::entry
