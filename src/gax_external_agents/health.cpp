#include "gax_external_agents/health.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

namespace gax_external_agents {

namespace fs = std::filesystem;
namespace json = boost::json;
using types::AuthKind;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool any_key(const std::vector<std::string>& keys, auto pred) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return pred(gax_base::ascii_lower(k)); });
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr const char* kProviderKeys[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY",  "GEMINI_API_KEY",
                                         "GOOGLE_API_KEY",    "AZURE_API_KEY",   "OPENROUTER_API_KEY",
                                         "DEEPSEEK_API_KEY",  "MISTRAL_API_KEY", "TOGETHERAI_API_KEY",
                                         "GROQ_API_KEY",      "XAI_API_KEY"};

}  // namespace

namespace adapters {

std::optional<std::vector<std::string>> json_top_level_keys(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::nullopt;
  auto v = gax_json::from_str<gax_json::Value>(*text);
  if (!v || !v->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& kv : v->get_object()) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

namespace claude_code {
AuthKind probe_auth(const fs::path& home) {
  const fs::path dir = home / ".claude";
  std::optional<fs::path> file;
  for (const char* name : {".credentials.json", "auth.json"}) {
    if (exists_follow(dir / name) || exists_no_follow(dir / name)) {
      file = dir / name;
      break;
    }
  }
  if (!file) return is_dir(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
  auto keys = json_top_level_keys(*file);
  if (!keys) return AuthKind::unknown;
  if (any_key(*keys, [](const std::string& k) { return contains(k, "oauth") || contains(k, "account"); }))
    return AuthKind::subscription;
  if (any_key(*keys, [](const std::string& k) { return contains(k, "apikey") || k == "api_key"; }))
    return AuthKind::api_key;
  return AuthKind::unknown;
}
}  // namespace claude_code

namespace codex {
AuthKind probe_auth(const fs::path& home) {
  const fs::path dir = home / ".codex";
  const fs::path file = dir / "auth.json";
  if (!exists_follow(file)) return is_dir(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
  auto keys = json_top_level_keys(file);
  if (!keys) return AuthKind::unknown;
  if (any_key(*keys, [](const std::string& k) {
        return contains(k, "token") || contains(k, "chatgpt") || contains(k, "session");
      }))
    return AuthKind::subscription;
  if (any_key(*keys, [](const std::string& k) {
        return contains(k, "openai_api_key") || contains(k, "api_key") || contains(k, "apikey");
      }))
    return AuthKind::api_key;
  return AuthKind::unknown;
}
}  // namespace codex

namespace gemini {
AuthKind probe_auth(const fs::path& home) {
  const fs::path dir = home / ".gemini";
  if (exists_follow(dir / "oauth_creds.json")) {
    auto keys = json_top_level_keys(dir / "oauth_creds.json");
    if (!keys) return AuthKind::unknown;
    if (any_key(*keys,
                [](const std::string& k) { return contains(k, "refresh_token") || contains(k, "access_token"); }))
      return AuthKind::subscription;
    return AuthKind::unknown;
  }
  if (exists_follow(dir / "settings.json")) {
    auto keys = json_top_level_keys(dir / "settings.json");
    if (!keys) return AuthKind::unknown;
    if (any_key(*keys, [](const std::string& k) { return contains(k, "api_key") || k == "apikey"; }))
      return AuthKind::api_key;
  }
  return is_dir(dir) ? AuthKind::unknown : AuthKind::unauthenticated;
}
}  // namespace gemini

namespace mini_swe_agent {

fs::path global_env_file(const gax_home::Env& env, const fs::path& home) {
  if (auto d = env.get("MSWEA_GLOBAL_CONFIG_DIR")) return fs::path(*d) / ".env";
  fs::path base = home / ".config";
  if (auto x = env.get("XDG_CONFIG_HOME")) base = *x;
  return base / "mini-swe-agent" / ".env";
}

std::vector<std::string> env_file_key_names(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = gax_base::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = gax_base::trim_white_space(line.substr(0, eq));
    if (key.empty()) continue;
    auto value = gax_base::trim_white_space(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    if (value.empty()) continue;
    keys.emplace_back(key);
  }
  return keys;
}

ProviderKeys resolvable_provider_keys(const gax_home::Env& env, const fs::path& home) {
  std::vector<std::string> file_keys;
  if (auto text = read_file(global_env_file(env, home)); text && gax_base::is_valid_utf8(*text))
    file_keys = env_file_key_names(*text);
  ProviderKeys out;
  for (const char* k : kProviderKeys) {
    if (auto v = env.get(k); v && !v->empty()) out.from_environment.emplace_back(k);
    if (std::find(file_keys.begin(), file_keys.end(), k) != file_keys.end()) out.in_env_file.emplace_back(k);
  }
  return out;
}

AuthKind probe_auth(const gax_home::Env& env, const fs::path& home) {
  auto keys = resolvable_provider_keys(env, home);
  return keys.from_environment.empty() && keys.in_env_file.empty() ? AuthKind::unauthenticated : AuthKind::api_key;
}

}  // namespace mini_swe_agent

}  // namespace adapters

namespace health {

std::shared_ptr<HealthCache> process_cache() {
  static const auto& cache = *new auto(std::make_shared<HealthCache>());
  return cache;
}

ExternalAgentHealth base_health(const Host& host, types::AdapterId id) {
  ExternalAgentHealth h;
  h.id = std::string(types::wire_id(id));
  h.status = HealthStatus::unknown;
  h.details = json::object();
  h.checked_at = host.now_secs();
  return h;
}

gax_async::Task<std::expected<StatusOutput, std::string>> run_status_probe(Host host, std::string binary,
                                                                           std::vector<std::string> args) {
  gax_process::Spec spec;
  spec.argv.push_back(std::move(binary));
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.clear_env = true;
  spec.env_set = child_environment(*host.env);
  spec.in = gax_process::Spec::Stdio::null;
  spec.output_limit = 1 << 20;
  auto out = co_await host.processes->run(std::move(spec), std::chrono::seconds(5), std::chrono::milliseconds(200));
  if (!out) co_return std::unexpected("spawn failed: " + out.error());
  if (out->timed_out) co_return std::unexpected(std::string("timed out"));
  StatusOutput s;
  s.exit_code = out->status.code ? *out->status.code : -1;
  s.out = gax_base::utf8_lossy(out->out);
  s.err = gax_base::utf8_lossy(out->err);
  co_return s;
}

namespace {

gax_async::Task<ExternalAgentHealth> claude_health(Host host, std::string binary) {
  auto h = base_health(host, types::AdapterId::claude_code);
  std::vector<std::string> auth_args;
  auth_args.emplace_back("auth");
  auth_args.emplace_back("status");
  auto probe = co_await run_status_probe(host, std::move(binary), std::move(auth_args));
  if (!probe) {
    h.status = HealthStatus::network_error;
    h.reason = "status probe failed: " + probe.error();
    co_return h;
  }
  if (probe->exit_code != 0) {
    h.reason = "`claude auth status` exited " + std::to_string(probe->exit_code) +
               "; stderr: " + std::string(gax_base::trim_white_space(probe->err));
    co_return h;
  }
  auto doc = gax_json::from_str<gax_json::Value>(probe->out);
  if (!doc) {
    h.reason = "could not parse `claude auth status` output (" + doc.error().message() + "); stderr: " + probe->err;
    co_return h;
  }
  h.details = *doc;
  const json::value* logged = doc->is_object() ? doc->get_object().if_contains("loggedIn") : nullptr;
  if (logged && logged->is_bool() && logged->get_bool()) {
    h.status = HealthStatus::ready;
  } else {
    h.status = HealthStatus::not_configured;
    h.reason = "Run `claude auth login` to authenticate";
  }
  co_return h;
}

gax_async::Task<ExternalAgentHealth> codex_health(Host host, std::string binary) {
  auto h = base_health(host, types::AdapterId::codex);
  std::vector<std::string> login_args;
  login_args.emplace_back("login");
  login_args.emplace_back("status");
  auto probe = co_await run_status_probe(host, std::move(binary), std::move(login_args));
  if (!probe) {
    h.status = HealthStatus::network_error;
    h.reason = "status probe failed: " + probe.error();
    co_return h;
  }
  const std::string combined =
      std::string(gax_base::trim_white_space(probe->out)) + "\n" + std::string(gax_base::trim_white_space(probe->err));
  const std::string raw(gax_base::trim_white_space(combined));
  const std::string lowered = gax_base::ascii_lower(combined);
  if (probe->exit_code == 0 && contains(lowered, "logged in") && !contains(lowered, "not logged in")) {
    h.status = HealthStatus::ready;
    const char* method = contains(lowered, "chatgpt")   ? "ChatGPT"
                         : contains(lowered, "api key") ? "API key"
                                                        : "Unknown";
    h.details = json::object{{"method", method}, {"raw", raw}};
  } else if (contains(lowered, "not logged in") || contains(lowered, "logged out")) {
    h.status = HealthStatus::not_configured;
    h.details = json::object{{"raw", raw}};
    h.reason = "Run `codex login` to authenticate";
  } else {
    h.reason = "`codex login status` exited " + std::to_string(probe->exit_code) + ": " + raw;
  }
  co_return h;
}

ExternalAgentHealth gemini_health(const Host& host) {
  auto h = base_health(host, types::AdapterId::gemini);
  auto home = host.home_dir();
  if (!home) {
    h.reason = "HOME/USERPROFILE unset; cannot inspect ~/.gemini";
    return h;
  }
  switch (adapters::gemini::probe_auth(*home)) {
    case AuthKind::subscription:
    case AuthKind::api_key: h.status = HealthStatus::ready; break;
    case AuthKind::unknown: h.status = HealthStatus::unknown; break;
    case AuthKind::unauthenticated: h.status = HealthStatus::not_configured; break;
  }
  h.reason =
      "gemini CLI has no headless auth-status command (running it without args triggers a browser OAuth flow); "
      "falling back to credential-file shape inspection. Ground truth requires an actual invocation.";
  return h;
}

ExternalAgentHealth mini_health(const Host& host) {
  auto h = base_health(host, types::AdapterId::mini_swe_agent);
  auto home = host.home_dir();
  if (!home) {
    h.reason = "HOME/USERPROFILE unset; cannot locate mini-swe-agent's .env";
    return h;
  }
  auto keys = adapters::mini_swe_agent::resolvable_provider_keys(*host.env, *home);
  json::array from_env, in_file;
  for (const auto& k : keys.from_environment) from_env.emplace_back(k);
  for (const auto& k : keys.in_env_file) in_file.emplace_back(k);
  h.details = json::object{
      {"global_env_file", gax_base::utf8_lossy(adapters::mini_swe_agent::global_env_file(*host.env, *home).native())},
      {"keys_from_environment", std::move(from_env)},
      {"keys_in_global_env_file", std::move(in_file)},
      {"probe", "file+environment (no upstream auth-status command exists)"}};
  if (!keys.from_environment.empty() || !keys.in_env_file.empty()) {
    h.status = HealthStatus::ready;
    h.reason =
        "mini-swe-agent has no auth-status command; readiness is inferred from a resolvable provider key name. A key "
        "that does not match the pinned model surfaces as a litellm error at invocation.";
  } else {
    h.status = HealthStatus::not_configured;
    h.reason =
        "no provider API key found in the environment or mini-swe-agent's global .env \u2014 run `mini-extra config "
        "set OPENAI_API_KEY <key>` (or export the key for your provider)";
  }
  return h;
}

}  // namespace

gax_async::Task<ExternalAgentHealth> health_check(Host host, types::AdapterId id, std::string binary) {
  switch (id) {
    case types::AdapterId::claude_code: co_return co_await claude_health(host, std::move(binary));
    case types::AdapterId::codex: co_return co_await codex_health(host, std::move(binary));
    case types::AdapterId::gemini: co_return gemini_health(host);
    case types::AdapterId::mini_swe_agent: co_return mini_health(host);
  }
  co_return base_health(host, id);
}

gax_async::Task<ExternalAgentHealth> check_one_inner(Host host, types::AdapterId id, std::string binary, bool force) {
  const std::string key(types::wire_id(id));
  auto& cache = *host.health_cache;
  if (!force) {
    auto guard = co_await cache.mutex.lock();
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      const auto now = host.now_secs();
      const auto age = now > it->second.checked_at ? now - it->second.checked_at : 0;
      if (age <= kFreshSecs) co_return it->second;
    }
  }
  auto fresh = co_await health_check(host, id, std::move(binary));
  {
    auto guard = co_await cache.mutex.lock();
    cache.entries.insert_or_assign(key, fresh);
  }
  co_return fresh;
}

gax_async::Task<std::vector<ExternalAgentHealth>> check_all(Host host, std::vector<types::ExternalAgentSpec> specs,
                                                            bool force) {
  std::vector<ExternalAgentHealth> out;
  for (const auto& s : specs) {
    if (types::is_not_executable(s) && s.health) {
      out.push_back(*s.health);
      continue;
    }
    auto id = types::adapter_from_wire(s.id);
    if (!id) continue;
    auto h = co_await check_one_inner(host, *id, s.binary_path, force);
    out.push_back(std::move(h));
  }
  co_return out;
}

}  // namespace health

}  // namespace gax_external_agents
