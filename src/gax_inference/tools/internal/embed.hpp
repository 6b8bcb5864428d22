// The "embed" tool: texts to vectors with the engine's in-process embedding model, loaded once
// into the engine's slot and reused; every call is admitted against local memory first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gax_inference/engine/engine.hpp"
#include "gax_inference/internal/tasks.hpp"

namespace gax_inference::tools {

// One token per started group of four bytes, summed over the texts.
std::uint64_t estimated_embed_tokens(const EmbedRequest& request);

// The configured embedding model, else the engine's default.
std::string embedding_model_id(const InferenceEngine& engine);

// The vectors of the request's texts, in order. The request's `model` is not consulted.
Task<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(InferenceEngine& engine,
                                                                           EmbedRequest request);

// Makes sure the engine's slot holds a loaded embedding model: located (fetched when absent),
// measured against the reservation, loaded; a load that fails on damaged cache files is
// repaired once by purging them and fetching again.
Task<std::expected<void, InferenceError>> ensure_embedding_backend(InferenceEngine& engine, std::string model_id,
                                                                   LocalLoadReservation& reservation);

}  // namespace gax_inference::tools
