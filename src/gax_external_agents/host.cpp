#include "gax_external_agents/host.hpp"

#include <chrono>
#include <system_error>

#include "gax_base/clock.hpp"
#include "gax_external_agents/health.hpp"
#include "gax_home/env.hpp"
#include "gax_services/services.hpp"

namespace gax_external_agents {

std::uint64_t Host::now_secs() const {
  const auto since = clock->system_now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::filesystem::path> Host::home_dir() const {
  if (auto h = env->get("HOME")) return std::filesystem::path(*h);
  if (auto h = env->get("USERPROFILE")) return std::filesystem::path(*h);
  return std::nullopt;
}

Host host_from(const gax_services::Services& services) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return Host{services.env, services.clock, services.processes, temp, health::process_cache()};
}

std::map<std::string, std::string> child_environment(const gax_home::Env& env) {
  static constexpr const char* kAllowed[] = {
      // a login session
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TERM", "TZ", "TMPDIR", "USERPROFILE", "XDG_RUNTIME_DIR",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "GAX_HOME", "GAX_DAEMON_URL",
      // locale
      "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY",
      // network reach
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE",
      // the invocation chain
      "GAX_INVOKED_BY", "GAX_AGENT_MAX_CHAIN",
      // the agents' own configuration and logins
      "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "CLAUDE_CONFIG_DIR",
      "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY", "AWS_REGION", "AWS_PROFILE",
      "CLOUD_ML_REGION", "ANTHROPIC_VERTEX_PROJECT_ID", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT",
      "GOOGLE_GENAI_USE_VERTEXAI", "CODEX_API_KEY", "CODEX_HOME", "OPENAI_BASE_URL", "MSWEA_MODEL_NAME",
      "MSWEA_GLOBAL_CONFIG_DIR",
      // provider keys the agents resolve
      "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "AZURE_API_KEY", "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY",
      "MISTRAL_API_KEY", "TOGETHERAI_API_KEY", "GROQ_API_KEY", "XAI_API_KEY"};
  std::map<std::string, std::string> out;
  for (const char* name : kAllowed) {
    if (auto v = env.get(name)) out.emplace(name, *v);
  }
  return out;
}

}  // namespace gax_external_agents
