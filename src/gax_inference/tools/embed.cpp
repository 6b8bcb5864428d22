#include "gax_inference/tools/internal/embed.hpp"

#include "gax_base/log_format.hpp"

#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference::tools {
namespace {

InferenceError embed_failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

}  // namespace

std::uint64_t estimated_embed_tokens(const EmbedRequest& request) {
  std::uint64_t total = 0;
  for (const auto& t : request.texts) total += (t.size() + 3) / 4;
  return total;
}

std::string embedding_model_id(const InferenceEngine& engine) {
  return engine.config().embedding_model.value_or(engine.config().default_embedding_model);
}

Task<std::expected<void, InferenceError>> ensure_embedding_backend(InferenceEngine& engine, std::string model_id,
                                                                   LocalLoadReservation& reservation) {
  const auto slot = engine.embedding_slot();
  {
    auto read = co_await slot->lock.read();
    if (slot->backend) co_return std::expected<void, InferenceError>{};
  }
  // Held for the whole load (a download included): concurrent first calls load once.
  auto write = co_await slot->lock.write();
  if (slot->backend) co_return std::expected<void, InferenceError>{};
  const auto& parts = engine.parts();
  if (!parts.registry_services || !parts.local)
    co_return std::unexpected(embed_failed("no local embedding back-end is configured for " + model_id));
  const DeviceSetting device = engine.config().device.value_or(DeviceSetting{DeviceKind::Cuda, 0});

  std::optional<std::filesystem::path> dir;
  bool load_failed = false;
  std::uint64_t size = 0;
  auto attempt = [&]() -> Task<std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError>> {
    load_failed = false;
    auto located = co_await parts.registry_services->ensure_model(model_id);
    if (!located) co_return std::unexpected(located.error());
    dir = *located;
    size = estimate_model_size(*located);
    if (auto r = reservation.reconcile_measured_weights(size); !r) co_return std::unexpected(from_admission(r.error()));
    auto backend = parts.local->load_embedding(*located, device);
    if (!backend) {
      load_failed = true;
      co_return std::unexpected(std::move(backend.error()));
    }
    co_return std::move(*backend);
  };

  auto loaded = co_await attempt();
  if (!loaded) {
    if (!load_failed || !dir) co_return std::unexpected(std::move(loaded.error()));
    const std::size_t purged = parts.registry_services->purge_corrupt_cache_files(*dir);
    if (purged == 0) co_return std::unexpected(std::move(loaded.error()));
    gax_base::logger(gax_base::log_target::inference)
        ->warn("embedding backend load failed; purged corrupt cache files and re-pulling once model={} error={}",
               model_id, loaded.error().message());
    loaded = co_await attempt();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  slot->backend = std::move(*loaded);
  reservation.publish_resident_weights(size);
  co_return std::expected<void, InferenceError>{};
}

Task<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(InferenceEngine& engine,
                                                                           EmbedRequest request) {
  const std::string instruction = request.instruction.value_or(std::string(kDefaultQueryInstruction));
  const std::string model_id = embedding_model_id(engine);
  const auto row = engine.resolve_schema(nullptr, model_id);
  if (!row) co_return std::unexpected(InferenceError(error::ModelNotFound{model_id}));
  auto reservation = engine.reserve_local_request(*row, estimated_embed_tokens(request));
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  // The reservation is released when this frame ends, on every path.
  ReservationPtr held = std::move(*reservation);
  auto ready = co_await ensure_embedding_backend(engine, model_id, *held);
  if (!ready) co_return std::unexpected(std::move(ready.error()));

  const auto slot = engine.embedding_slot();
  std::vector<std::vector<float>> vectors;
  {
    auto write = co_await slot->lock.write();
    if (!slot->backend) co_return std::unexpected(embed_failed("embedding backend missing after loading " + model_id));
    vectors.reserve(request.texts.size());
    for (const auto& text : request.texts) {
      auto v = request.is_query ? slot->backend->embed_query(text, instruction) : slot->backend->embed_one(text);
      if (!v) co_return std::unexpected(std::move(v.error()));
      vectors.push_back(std::move(*v));
    }
  }
  co_return vectors;
}

}  // namespace gax_inference::tools

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
