#include "gax_inference/internal/source.hpp"

#include <array>

#include "gax_json/record.hpp"

namespace gax_inference {
namespace {
constexpr std::array<std::string_view, 12> kKindTexts = {
    "local",       "remote_api",     "codex_cli", "ollama",           "mlx",
    "whisper_cpp", "windows_speech", "vllm_mlx",  "managed_vllm_mlx", "apple_foundation_models",
    "proprietary", "delegated"};
constexpr std::array<std::string_view, 8> kProtocolTexts = {"open_ai_compat", "open_router", "open_ai_responses",
                                                            "anthropic",      "google",      "azure_open_ai",
                                                            "vertex_ai",      "bedrock"};
}  // namespace

std::string_view to_string(SourceKind k) { return kKindTexts[static_cast<std::size_t>(k)]; }
std::string_view to_string(ApiProtocol p) { return kProtocolTexts[static_cast<std::size_t>(p)]; }

bool is_local(SourceKind k) {
  switch (k) {
    case SourceKind::Local:
    case SourceKind::Mlx:
    case SourceKind::WhisperCpp:
    case SourceKind::WindowsSpeech:
    case SourceKind::ManagedVllmMlx:
    case SourceKind::AppleFoundationModels: return true;
    default: return false;
  }
}

bool is_remote(SourceKind k) {
  switch (k) {
    case SourceKind::RemoteApi:
    case SourceKind::CodexCli:
    case SourceKind::VllmMlx:
    case SourceKind::Proprietary: return true;
    default: return false;
  }
}

namespace read_forms {
// The older spelling of the OAuth kind, read as the same record and written under the new one.
struct LegacyOAuth2Pkce : auth::OAuth2Pkce {};
using ReadAuth =
    std::variant<LegacyOAuth2Pkce, auth::OAuth2Pkce, auth::ApiKeyEnv, auth::BearerTokenEnv, auth::ChatGptSubscription>;
template <class M>
gax_json::Field<LegacyOAuth2Pkce, M> legacy(std::string_view key, M auth::OAuth2Pkce::*member) {
  return gax_json::Field<LegacyOAuth2Pkce, M>{key, member};
}
}  // namespace read_forms

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::read_forms::LegacyOAuth2Pkce)
GAX_JSON_DECLARE(gax_inference::read_forms::ReadAuth)

using gax_json::field;
namespace gi = gax_inference;
namespace src = gax_inference::source;

GAX_JSON_ENUM(gax_inference::ApiProtocol, "ApiProtocol", (gi::ApiProtocol::OpenAiCompat, "open_ai_compat"),
              (gi::ApiProtocol::OpenRouter, "open_router"), (gi::ApiProtocol::OpenAiResponses, "open_ai_responses"),
              (gi::ApiProtocol::Anthropic, "anthropic"), (gi::ApiProtocol::Google, "google"),
              (gi::ApiProtocol::AzureOpenAi, "azure_open_ai"), (gi::ApiProtocol::VertexAi, "vertex_ai"),
              (gi::ApiProtocol::Bedrock, "bedrock"))
GAX_JSON_ENUM(gax_inference::ProprietaryWire, "ProprietaryWire", (gi::ProprietaryWire::Responses, "responses"),
              (gi::ProprietaryWire::Vorrel, "vorrel"))

std::expected<gi::ExtraHeaders, gax_json::Error> gax_json::Codec<gi::ExtraHeaders>::read(const gax_json::Node& n) {
  auto m = gax_json::detail::read_map<std::map<std::string, std::string>>(n);
  if (!m) return std::unexpected(std::move(m.error()));
  const auto breaks_line = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (breaks_line(n.key(i)))
      return std::unexpected(gax_json::invalid_value(n.key_node(i), "a header name without CR or LF"));
    if (breaks_line(n.value(i).as_string()))
      return std::unexpected(gax_json::invalid_value(n.value(i), "a header value without CR or LF"));
  }
  return gi::ExtraHeaders{std::move(*m)};
}
void gax_json::Codec<gi::ExtraHeaders>::write(gax_json::Writer& w, const gi::ExtraHeaders& v) {
  gax_json::detail::write_map(w, v.entries);
}
void gax_json::Codec<gi::ExtraHeaders>::write_members(gax_json::Writer& w, const gi::ExtraHeaders& v) { write(w, v); }
std::string_view gax_json::Codec<gi::ExtraHeaders>::expecting() { return "a map"; }

GAX_JSON_RECORD(gax_inference::ProprietaryProtocol, "ProprietaryProtocol",
                field("chat_path", &gi::ProprietaryProtocol::chat_path).defaulted(),
                field("content_type", &gi::ProprietaryProtocol::content_type).defaulted(),
                field("streaming", &gi::ProprietaryProtocol::streaming).defaulted(),
                field("extra_headers", &gi::ProprietaryProtocol::extra_headers).defaulted(),
                field("wire", &gi::ProprietaryProtocol::wire).defaulted())

GAX_JSON_RECORD(gax_inference::auth::OAuth2Pkce, "variant ProprietaryAuth::OAuth2Pkce",
                field("authority", &gi::auth::OAuth2Pkce::authority),
                field("client_id", &gi::auth::OAuth2Pkce::client_id), field("scopes", &gi::auth::OAuth2Pkce::scopes))
GAX_JSON_RECORD(gax_inference::read_forms::LegacyOAuth2Pkce, "variant ProprietaryAuth::OAuth2Pkce",
                gi::read_forms::legacy("authority", &gi::auth::OAuth2Pkce::authority),
                gi::read_forms::legacy("client_id", &gi::auth::OAuth2Pkce::client_id),
                gi::read_forms::legacy("scopes", &gi::auth::OAuth2Pkce::scopes))
GAX_JSON_RECORD(gax_inference::auth::ApiKeyEnv, "variant ProprietaryAuth::ApiKeyEnv",
                field("env_var", &gi::auth::ApiKeyEnv::env_var))
GAX_JSON_RECORD(gax_inference::auth::BearerTokenEnv, "variant ProprietaryAuth::BearerTokenEnv",
                field("env_var", &gi::auth::BearerTokenEnv::env_var))
GAX_JSON_RECORD(gax_inference::auth::ChatGptSubscription, "variant ProprietaryAuth::ChatGptSubscription")
GAX_JSON_TAGGED(gax_inference::read_forms::ReadAuth, "ProprietaryAuth", "type",
                (gi::read_forms::LegacyOAuth2Pkce, "o_auth2_pkce"), (gi::auth::OAuth2Pkce, "oauth2_pkce"),
                (gi::auth::ApiKeyEnv, "api_key_env"), (gi::auth::BearerTokenEnv, "bearer_token_env"),
                (gi::auth::ChatGptSubscription, "chatgpt_subscription"))

std::expected<gi::ProprietaryAuth, gax_json::Error> gax_json::Codec<gi::ProprietaryAuth>::read(
    const gax_json::Node& n) {
  auto r = gax_json::Codec<gi::read_forms::ReadAuth>::read(n);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::visit(
      [](auto&& a) -> gi::ProprietaryAuth {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, gi::read_forms::LegacyOAuth2Pkce>)
          return gi::auth::OAuth2Pkce(std::move(a));
        else
          return std::move(a);
      },
      std::move(*r));
}
void gax_json::Codec<gi::ProprietaryAuth>::write(gax_json::Writer& w, const gi::ProprietaryAuth& v) {
  static constexpr std::array<std::string_view, 4> kTags = {"oauth2_pkce", "api_key_env", "bearer_token_env",
                                                            "chatgpt_subscription"};
  w.begin_object();
  w.key("type");
  w.string(kTags[v.index()]);
  std::visit([&](const auto& a) { gax_json::Codec<std::decay_t<decltype(a)>>::write_members(w, a); }, v);
  w.end_object();
}
void gax_json::Codec<gi::ProprietaryAuth>::write_members(gax_json::Writer& w, const gi::ProprietaryAuth& v) {
  write(w, v);
}
std::string_view gax_json::Codec<gi::ProprietaryAuth>::expecting() { return "internally tagged enum ProprietaryAuth"; }

// Sources are written whole: every field of the kind, an absent optional as null.
GAX_JSON_RECORD(gax_inference::source::Local, "variant ModelSource::Local", field("hf_repo", &src::Local::hf_repo),
                field("hf_filename", &src::Local::hf_filename), field("tokenizer_repo", &src::Local::tokenizer_repo))
GAX_JSON_RECORD(gax_inference::source::RemoteApi, "variant ModelSource::RemoteApi",
                field("endpoint", &src::RemoteApi::endpoint), field("api_key_env", &src::RemoteApi::api_key_env),
                field("api_key_envs", &src::RemoteApi::api_key_envs).defaulted(),
                field("api_version", &src::RemoteApi::api_version).write_null(),
                field("protocol", &src::RemoteApi::protocol))
GAX_JSON_RECORD(gax_inference::source::CodexCli, "variant ModelSource::CodexCli", field("model", &src::CodexCli::model))
GAX_JSON_RECORD(gax_inference::source::Ollama, "variant ModelSource::Ollama",
                field("model_tag", &src::Ollama::model_tag), field("host", &src::Ollama::host).defaulted())
GAX_JSON_RECORD(gax_inference::source::Mlx, "variant ModelSource::Mlx", field("hf_repo", &src::Mlx::hf_repo),
                field("hf_weight_file", &src::Mlx::hf_weight_file).write_null())
GAX_JSON_RECORD(gax_inference::source::WhisperCpp, "variant ModelSource::WhisperCpp",
                field("model", &src::WhisperCpp::model))
GAX_JSON_RECORD(gax_inference::source::WindowsSpeech, "variant ModelSource::WindowsSpeech")
GAX_JSON_RECORD(gax_inference::source::VllmMlx, "variant ModelSource::VllmMlx",
                field("endpoint", &src::VllmMlx::endpoint), field("model_name", &src::VllmMlx::model_name))
GAX_JSON_RECORD(gax_inference::source::ManagedVllmMlx, "variant ModelSource::ManagedVllmMlx",
                field("hf_repo", &src::ManagedVllmMlx::hf_repo),
                field("hf_weight_file", &src::ManagedVllmMlx::hf_weight_file).write_null())
GAX_JSON_RECORD(gax_inference::source::AppleFoundationModels, "variant ModelSource::AppleFoundationModels",
                field("use_case", &src::AppleFoundationModels::use_case).write_null())
GAX_JSON_RECORD(gax_inference::source::Proprietary, "variant ModelSource::Proprietary",
                field("provider", &src::Proprietary::provider), field("endpoint", &src::Proprietary::endpoint),
                field("auth", &src::Proprietary::auth), field("protocol", &src::Proprietary::protocol))
GAX_JSON_RECORD(gax_inference::source::Delegated, "variant ModelSource::Delegated",
                field("hint", &src::Delegated::hint).write_null())
GAX_JSON_TAGGED(gax_inference::ModelSource, "ModelSource", "type", (src::Local, "local"),
                (src::RemoteApi, "remote_api"), (src::CodexCli, "codex_cli"), (src::Ollama, "ollama"),
                (src::Mlx, "mlx"), (src::WhisperCpp, "whisper_cpp"), (src::WindowsSpeech, "windows_speech"),
                (src::VllmMlx, "vllm_mlx"), (src::ManagedVllmMlx, "managed_vllm_mlx"),
                (src::AppleFoundationModels, "apple_foundation_models"), (src::Proprietary, "proprietary"),
                (src::Delegated, "delegated"))
