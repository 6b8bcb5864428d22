#include "gax_inference/tools/internal/classify.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_base/random.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_inference/internal/simple_router.hpp"
#include "gax_json/reply.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference::tools {
namespace {

InferenceError failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

std::string random_key() {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gax_base::random_u64()),
                static_cast<unsigned long long>(gax_base::random_u64()));
  return buf;
}

// A non-negative JSON integer at /usage/<key>; anything else counts 0.
std::uint64_t usage_tokens(const gax_json::Value& reply, std::string_view key) {
  return gax_json::whole_at(gax_json::at_path(reply, {"usage", key})).value_or(0);
}

// The on-device rows of the registry as the small-model ladder reads them.
class RegistryModelList final : public ModelList {
 public:
  RegistryModelList(const InferenceEngine& engine) : engine_(engine) {}
  std::vector<ModelInfo> list_models() const override {
    std::vector<ModelInfo> out;
    auto registry = engine_.current_registry();
    if (!registry) return out;
    for (const auto& row : registry->list()) {
      if (row.source_kind() != SourceKind::Local) continue;
      const bool ready =
          engine_.parts().registry_services && engine_.parts().registry_services->ready_without_download(row.id);
      out.push_back(ModelInfo{row.name, 0, ready});
    }
    return out;
  }

 private:
  const InferenceEngine& engine_;
};

GenerateRequest classify_generate_request(const ClassifyRequest& request, std::optional<std::string> model,
                                          std::optional<gax_context::WorkContext> work_context, bool thinking_off) {
  GenerateRequest g;
  g.prompt = classification_prompt(request.text, request.labels);
  g.model = std::move(model);
  g.work_context = std::move(work_context);
  g.params.temperature = 0.0;
  g.params.top_p = 0.9;
  g.params.max_tokens = 32;
  if (thinking_off) g.params.thinking = ThinkingMode::Off;
  return g;
}

Task<std::expected<std::vector<ClassifyResult>, InferenceError>> classify_via_vorrel(
    InferenceEngine& engine, const ClassifyRequest& request, const ModelSchema& row, const ClassifyOptions& options,
    const std::optional<gax_context::WorkContext>& work_context) {
  auto body = vorrel_request_body(row.name, request.text, request.labels);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string trace;
  {
    auto w = co_await engine.tracker_lock().write();
    trace = engine.tracker().record_start(row.id, InferenceTask::Classify, "explicit vorrel model");
  }
  const auto started = engine.now();
  auto remote = [&]() -> Task<std::expected<gax_json::Value, InferenceError>> {
    if (!options.vorrel)
      co_return std::unexpected(failed("no remote back-end is configured for the Vorrel classifier " + row.id));
    auto authority = co_await options.vorrel->resolve_request_authority(row, work_context);
    if (!authority) co_return std::unexpected(std::move(authority.error()));
    const std::string key = options.idempotency_key ? options.idempotency_key() : random_key();
    auto reply = co_await options.vorrel->vorrel_request(row, *authority, *body, key);
    if (!reply && options.vorrel->is_auth_rejection(reply.error())) {
      auto refreshed = co_await options.vorrel->refreshed_authority(row, *authority, reply.error());
      if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
      // One retry, with the same key: the service answers a repeated question once.
      reply = co_await options.vorrel->vorrel_request(row, *refreshed, *body, key);
    }
    co_return reply;
  };
  auto reply = co_await remote();
  std::expected<std::vector<ClassifyResult>, InferenceError> results =
      reply ? vorrel_results(*reply, request.labels)
            : std::expected<std::vector<ClassifyResult>, InferenceError>(std::unexpected(reply.error()));
  auto w = co_await engine.tracker_lock().write();
  if (!results) {
    record_dispatch_failure(engine.tracker(), trace, results.error());
    co_return std::unexpected(std::move(results.error()));
  }
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(engine.now() - started).count();
  engine.tracker().record_complete(trace, static_cast<std::uint64_t>(std::max<std::int64_t>(latency, 0)),
                                   usage_tokens(*reply, "input_tokens"),
                                   std::max<std::uint64_t>(usage_tokens(*reply, "output_tokens"), 1));
  co_return std::move(*results);
}

Task<std::expected<std::vector<ClassifyResult>, InferenceError>> classify_via_generate(
    InferenceEngine& engine, const ClassifyRequest& request, std::string model_id,
    std::optional<gax_context::WorkContext> work_context) {
  auto result = co_await engine.generate_tracked(
      classify_generate_request(request, std::move(model_id), std::move(work_context), true));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return score_reply(result->text, request.labels);
}

Task<std::expected<std::vector<ClassifyResult>, InferenceError>> classify_locally(
    InferenceEngine& engine, const ClassifyRequest& request, const ModelSchema& row,
    std::optional<gax_context::WorkContext> work_context) {
  auto reservation = engine.reserve_local_request(row, (request.text.size() + 3) / 4);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  ReservationPtr held = std::move(*reservation);
  auto ensured = co_await engine.ensure_backend(row, *held);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  LocalBackendPtr backend = co_await engine.loaded_backend(row.id);
  if (!backend) co_return std::unexpected(failed("candle backend missing after ensure_backend for " + row.id));
  if (!engine.parts().local) co_return std::unexpected(failed("no local back-end is configured for " + row.id));
  auto reply = co_await engine.parts().local->generate(
      backend, classify_generate_request(request, request.model, std::move(work_context), false), row.context_length);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto scored = score_reply(reply->text, request.labels);
  if (!scored) co_return std::unexpected(failed_with_lead("classify: ", scored.error()));
  co_return std::move(*scored);
}

}  // namespace

std::string classification_prompt(std::string_view text, const std::vector<std::string>& labels) {
  std::string lines;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) lines += '\n';
    lines += std::to_string(i + 1) + ". " + labels[i];
  }
  return "Classify the following text into one of these categories:\n" + lines + "\n\nText: " + std::string(text) +
         "\n\nRespond with ONLY the category name, nothing else.";
}

bool is_vorrel_row(const ModelSchema& row) {
  const auto* p = std::get_if<source::Proprietary>(&row.source);
  return p != nullptr && p->protocol.wire == ProprietaryWire::Vorrel;
}

std::optional<std::string> default_vorrel_classifier(const std::vector<ModelSchema>& rows, const gax_home::Env& env) {
  std::optional<std::string> best;
  for (const auto& row : rows) {
    const bool classifies = std::find(row.capabilities.begin(), row.capabilities.end(), ModelCapability::Classify) !=
                            row.capabilities.end();
    if (!classifies || !row.available_now(env) || !is_vorrel_row(row)) continue;
    if (!best || row.id < *best) best = row.id;
  }
  return best;
}

std::expected<void, InferenceError> refuse_vorrel_generate(const InferenceEngine& engine,
                                                           const GenerateRequest& request) {
  if (!request.model) return {};
  std::string_view model = *request.model;
  if (model.starts_with(kExactModelPin)) model.remove_prefix(kExactModelPin.size());
  const auto row = engine.resolve_schema(nullptr, model);
  if (row && is_vorrel_row(*row))
    return std::unexpected(InferenceError(error::ModeNotImplemented{
        "generate", "tindlow-vorrel", "a Vorrel model returns typed decisions, not text; use classify"}));
  return {};
}

bool chain_includes_tindlow_route(const UnifiedRegistry& registry, const std::vector<std::string>& chain) {
  for (const auto& id : chain) {
    const ModelSchema* row = registry.resolve(id);
    if (row != nullptr && gax_base::ascii_iequals(row->provider, "tindlow")) return true;
  }
  return false;
}

ClassifyRoad classify_road(const ModelSchema& row) {
  if (is_vorrel_row(row)) return ClassifyRoad::Vorrel;
  // Only plain local rows are loaded in-process; the other on-device kinds (servers, platform
  // frameworks) are reached through the generate pipeline, which knows how to dispatch them.
  if (row.source_kind() == SourceKind::Local) return ClassifyRoad::Local;
  return ClassifyRoad::Generate;
}

Task<std::expected<std::vector<ClassifyResult>, InferenceError>> classify(
    InferenceEngine& engine, ClassifyRequest request, const ClassifyOptions& options,
    std::optional<gax_context::WorkContext> work_context) {
  std::optional<std::string> model = request.model;
  if (!model) model = options.default_classify_model;
  if (!model) {
    std::vector<ModelSchema> rows;
    if (work_context) {
      auto snapshot = co_await engine.work_context_routing_snapshot(nullptr, *work_context, request.model);
      rows = snapshot.first.list();
    } else if (auto registry = engine.current_registry()) {
      rows = registry->list();
    }
    if (auto vorrel = default_vorrel_classifier(rows, *engine.parts().env)) {
      gax_base::logger(gax_base::log_target::inference)
          ->debug("classify defaulted to an available Vorrel model model={}", *vorrel);
      model = std::move(vorrel);
    }
  }
  if (!model) {
    if (options.route_small) {
      model = options.route_small();
    } else {
      RegistryModelList list(engine);
      model = ModelRouter(0).route_small(list);
    }
    gax_base::logger(gax_base::log_target::inference)->debug("auto-routed classify request model={}", *model);
  }
  const auto row = engine.resolve_schema(nullptr, *model);
  if (!row) co_return std::unexpected(InferenceError(error::ModelNotFound{*model}));
  switch (classify_road(*row)) {
    case ClassifyRoad::Vorrel: co_return co_await classify_via_vorrel(engine, request, *row, options, work_context);
    case ClassifyRoad::Local: co_return co_await classify_locally(engine, request, *row, std::move(work_context));
    case ClassifyRoad::Generate: break;
  }
  co_return co_await classify_via_generate(engine, request, row->id, std::move(work_context));
}

}  // namespace gax_inference::tools

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
