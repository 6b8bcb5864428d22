#include "gax_inference/tools/facade.hpp"

#include "gax_async/runtime.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/tasks.hpp"
#include "gax_inference/tools/internal/embed.hpp"
#include "gax_inference/tools/internal/media.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference::tools {
namespace {

InferenceError tool_failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

using ToolResult = std::expected<gax_json::Value, InferenceError>;

}  // namespace

gax_json::Value infer_result_value(const InferenceResult& result) {
  // Members are added in byte order of their keys, the order every built value renders in.
  boost::json::object o;
  o["latency_ms"] = result.latency_ms;
  o["model_used"] = result.model_used;
  o["text"] = result.text;
  if (!result.tool_calls.empty()) o["tool_calls"] = gax_json::to_value(result.tool_calls);
  if (result.usage) {
    boost::json::object usage;
    usage["completion_tokens"] = result.usage->output_tokens;
    usage["prompt_tokens"] = result.usage->input_tokens;
    o["usage"] = std::move(usage);
  }
  return gax_json::Value(std::move(o));
}

namespace {

constexpr std::string_view kDefaultMakerApiBase = "https://api.tindlow.com";

class EngineSearchCredentials final : public search::SearchCredentials {
 public:
  explicit EngineSearchCredentials(std::shared_ptr<InferenceEngine> engine) : engine_(std::move(engine)) {}
  Task<std::expected<std::optional<search::MakerCredential>, std::string>> resolve_credential() override {
    const auto& services = engine_->parts().credentials;
    if (!services) co_return std::optional<search::MakerCredential>{};
    auto credential = co_await services->resolve_credential();
    if (!credential) co_return std::unexpected(credential.error().text);
    if (!*credential) co_return std::optional<search::MakerCredential>{};
    co_return std::optional<search::MakerCredential>(search::MakerCredential{(*credential)->access_token});
  }
  std::string api_base() override {
    std::string base = std::string(kDefaultMakerApiBase);
    if (auto env = engine_->env("TINDLOW_API_BASE"); env && !gax_base::is_blank(*env)) base = *env;
    base.resize(gax_base::trim_trailing_slashes(base).size());
    return base;
  }
  std::optional<std::string> resolve_env_or_keychain(std::string_view name) override {
    auto value = engine_->env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  }

 private:
  std::shared_ptr<InferenceEngine> engine_;
};

}  // namespace

std::shared_ptr<search::SearchCredentials> engine_search_credentials(std::shared_ptr<InferenceEngine> engine) {
  return std::make_shared<EngineSearchCredentials>(std::move(engine));
}

EngineTools::EngineTools(std::shared_ptr<InferenceEngine> engine, std::optional<search::WebTools> web,
                         ClassifyOptions classify)
    : engine_(std::move(engine)),
      web_(web ? std::move(*web)
               : search::WebTools(search::WebSettings{}, engine_search_credentials(engine_), engine_->parts().http)),
      classify_(std::move(classify)) {}

Task<ToolResult> EngineTools::execute_tool(std::string tool, const gax_json::Value& params) const {
  InferenceEngine& engine = *engine_;
  if (tool == "infer") {
    auto request = decode_tool_params<GenerateRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await engine.generate_tracked(std::move(*request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return infer_result_value(*result);
  }
  if (tool == "embed") {
    auto request = decode_tool_params<EmbedRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto vectors = co_await embed(engine, std::move(*request));
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    boost::json::array list;
    for (const auto& v : *vectors) {
      boost::json::array row;
      row.reserve(v.size());
      for (float f : v) row.emplace_back(static_cast<double>(f));
      list.emplace_back(std::move(row));
    }
    boost::json::object o;
    o["embeddings"] = std::move(list);
    co_return gax_json::Value(std::move(o));
  }
  if (tool == "search") {
    auto request = decode_tool_params<search::SearchRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await web_.web_search(std::move(*request));
    if (!result) co_return std::unexpected(tool_failed("search: " + result.error().message()));
    co_return tool_result_value(*result);
  }
  if (tool == "classify") {
    auto request = decode_tool_params<ClassifyRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto rows = co_await classify(engine, std::move(*request), classify_);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    boost::json::object o;
    o["classifications"] = gax_json::to_value(*rows);
    co_return gax_json::Value(std::move(o));
  }
  if (tool == "web_fetch") {
    auto request = decode_tool_params<search::FetchRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await web_.web_fetch(std::move(*request));
    if (!result) co_return std::unexpected(tool_failed("web_fetch: " + result.error().message()));
    co_return tool_result_value(*result);
  }
  if (tool == "transcribe") {
    auto request = decode_tool_params<TranscribeRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await engine.transcribe(std::move(*request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return tool_result_value(*result);
  }
  if (tool == "synthesize") {
    auto request = decode_tool_params<SynthesizeRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto result = co_await engine.synthesize(std::move(*request));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return tool_result_value(*result);
  }
  if (tool == "generate_image") {
    auto request = decode_tool_params<GenerateImageRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return std::unexpected(generate_image(*request));
  }
  if (tool == "generate_video") {
    auto request = decode_tool_params<GenerateVideoRequest>(params);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return std::unexpected(co_await generate_video(engine, std::move(*request)));
  }
  co_return std::unexpected(tool_failed("unknown inference tool: " + tool));
}

}  // namespace gax_inference::tools

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
