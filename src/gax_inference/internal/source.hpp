// How a catalogue row's model is served: the source kinds, the remote wire protocols and the
// authentication and request shape of proprietary services. A source only locates a model; it
// holds no secret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_inference {

// The position is the index by which a protocol handler is chosen: the order is fixed.
enum class ApiProtocol : std::uint8_t {
  OpenAiCompat,
  OpenRouter,
  OpenAiResponses,
  Anthropic,
  Google,
  AzureOpenAi,
  VertexAi,
  Bedrock,
};

enum class ProprietaryWire : std::uint8_t { Responses, Vorrel };

// Header names and values added to every request; a CR or LF in either is refused on reading,
// so a catalogue row cannot inject header lines.
struct ExtraHeaders {
  std::map<std::string, std::string> entries;
  friend bool operator==(const ExtraHeaders&, const ExtraHeaders&) = default;
};

struct ProprietaryProtocol {
  std::string chat_path = "/chat";  // may hold the organisation placeholder "{orgId}"
  std::string content_type = "application/json";
  bool streaming = false;
  ExtraHeaders extra_headers;
  ProprietaryWire wire = ProprietaryWire::Responses;
  friend bool operator==(const ProprietaryProtocol&, const ProprietaryProtocol&) = default;
};

namespace auth {
struct OAuth2Pkce {
  std::string authority;
  std::string client_id;
  std::vector<std::string> scopes;
  friend bool operator==(const OAuth2Pkce&, const OAuth2Pkce&) = default;
};
struct ApiKeyEnv {
  std::string env_var;
  friend bool operator==(const ApiKeyEnv&, const ApiKeyEnv&) = default;
};
struct BearerTokenEnv {
  std::string env_var;
  friend bool operator==(const BearerTokenEnv&, const BearerTokenEnv&) = default;
};
struct ChatGptSubscription {
  friend bool operator==(const ChatGptSubscription&, const ChatGptSubscription&) = default;
};
}  // namespace auth
// Tagged by "type": oauth2_pkce (also read as o_auth2_pkce), api_key_env, bearer_token_env,
// chatgpt_subscription.
using ProprietaryAuth =
    std::variant<auth::OAuth2Pkce, auth::ApiKeyEnv, auth::BearerTokenEnv, auth::ChatGptSubscription>;

inline constexpr std::string_view kDefaultOllamaHost = "http://127.0.0.1:11434";

namespace source {
struct Local {
  std::string hf_repo;
  std::string hf_filename;
  std::string tokenizer_repo;
  friend bool operator==(const Local&, const Local&) = default;
};
struct RemoteApi {
  std::string endpoint;
  std::string api_key_env;
  std::vector<std::string> api_key_envs;
  std::optional<std::string> api_version;
  ApiProtocol protocol = ApiProtocol::OpenAiCompat;
  friend bool operator==(const RemoteApi&, const RemoteApi&) = default;
};
struct CodexCli {
  std::string model;  // a model name, optionally ":effort"
  friend bool operator==(const CodexCli&, const CodexCli&) = default;
};
struct Ollama {
  std::string model_tag;
  std::string host{kDefaultOllamaHost};
  friend bool operator==(const Ollama&, const Ollama&) = default;
};
struct Mlx {
  std::string hf_repo;
  std::optional<std::string> hf_weight_file;
  friend bool operator==(const Mlx&, const Mlx&) = default;
};
struct WhisperCpp {
  std::string model;
  friend bool operator==(const WhisperCpp&, const WhisperCpp&) = default;
};
struct WindowsSpeech {
  friend bool operator==(const WindowsSpeech&, const WindowsSpeech&) = default;
};
struct VllmMlx {
  std::string endpoint;
  std::string model_name;
  friend bool operator==(const VllmMlx&, const VllmMlx&) = default;
};
struct ManagedVllmMlx {
  std::string hf_repo;
  std::optional<std::string> hf_weight_file;
  friend bool operator==(const ManagedVllmMlx&, const ManagedVllmMlx&) = default;
};
struct AppleFoundationModels {
  std::optional<std::string> use_case;
  friend bool operator==(const AppleFoundationModels&, const AppleFoundationModels&) = default;
};
struct Proprietary {
  std::string provider;
  std::string endpoint;
  ProprietaryAuth auth;
  ProprietaryProtocol protocol;
  friend bool operator==(const Proprietary&, const Proprietary&) = default;
};
struct Delegated {
  std::optional<std::string> hint;
  friend bool operator==(const Delegated&, const Delegated&) = default;
};
}  // namespace source

// Tagged by "type"; the kinds in their fixed order.
using ModelSource = std::variant<source::Local, source::RemoteApi, source::CodexCli, source::Ollama, source::Mlx,
                                 source::WhisperCpp, source::WindowsSpeech, source::VllmMlx, source::ManagedVllmMlx,
                                 source::AppleFoundationModels, source::Proprietary, source::Delegated>;

enum class SourceKind : std::uint8_t {
  Local,
  RemoteApi,
  CodexCli,
  Ollama,
  Mlx,
  WhisperCpp,
  WindowsSpeech,
  VllmMlx,
  ManagedVllmMlx,
  AppleFoundationModels,
  Proprietary,
  Delegated,
};
inline SourceKind kind_of(const ModelSource& s) { return static_cast<SourceKind>(s.index()); }
std::string_view to_string(SourceKind k);  // the JSON "type" text
std::string_view to_string(ApiProtocol p);

// Served on this machine: local, mlx, whisper_cpp, windows_speech, managed_vllm_mlx,
// apple_foundation_models.
bool is_local(SourceKind k);
// Served elsewhere: remote_api, codex_cli, vllm_mlx, proprietary (ollama and delegated are neither).
bool is_remote(SourceKind k);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::ApiProtocol)
GAX_JSON_DECLARE(gax_inference::ProprietaryWire)
GAX_JSON_DECLARE(gax_inference::ExtraHeaders)
GAX_JSON_DECLARE(gax_inference::ProprietaryProtocol)
GAX_JSON_DECLARE(gax_inference::auth::OAuth2Pkce)
GAX_JSON_DECLARE(gax_inference::auth::ApiKeyEnv)
GAX_JSON_DECLARE(gax_inference::auth::BearerTokenEnv)
GAX_JSON_DECLARE(gax_inference::auth::ChatGptSubscription)
GAX_JSON_DECLARE(gax_inference::ProprietaryAuth)
GAX_JSON_DECLARE(gax_inference::source::Local)
GAX_JSON_DECLARE(gax_inference::source::RemoteApi)
GAX_JSON_DECLARE(gax_inference::source::CodexCli)
GAX_JSON_DECLARE(gax_inference::source::Ollama)
GAX_JSON_DECLARE(gax_inference::source::Mlx)
GAX_JSON_DECLARE(gax_inference::source::WhisperCpp)
GAX_JSON_DECLARE(gax_inference::source::WindowsSpeech)
GAX_JSON_DECLARE(gax_inference::source::VllmMlx)
GAX_JSON_DECLARE(gax_inference::source::ManagedVllmMlx)
GAX_JSON_DECLARE(gax_inference::source::AppleFoundationModels)
GAX_JSON_DECLARE(gax_inference::source::Proprietary)
GAX_JSON_DECLARE(gax_inference::source::Delegated)
GAX_JSON_DECLARE(gax_inference::ModelSource)
