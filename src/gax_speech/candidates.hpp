// Choosing and walking the rows that serve a speech request: the catalogue rows that declare the
// capability, ordered by a fixed key under the speech policy, each local one admitted against the
// memory budget before it is used, the next row tried when one is refused or fails. The rows are
// the catalogue's as far as this needs them; admission and serving are the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_speech/policy.hpp"
#include "gax_speech/runtime.hpp"

namespace gax_speech {

enum class SourceKind {
  local,
  remote_api,
  codex_cli,
  ollama,
  mlx,
  whisper_cpp,
  windows_speech,
  vllm_mlx,
  managed_vllm_mlx,
  apple_foundation_models,
  proprietary,
  delegated
};
enum class SpeechCapability { speech_to_text, text_to_speech };
std::string_view debug_name(SpeechCapability c);  // "SpeechToText", "TextToSpeech"

struct SpeechRow {
  std::string id;
  std::string name;
  SourceKind source = SourceKind::local;
  std::string provider;  // proprietary rows: "elevenlabs", ...
  std::vector<SpeechCapability> capabilities;
  bool available = true;
  std::optional<std::uint64_t> latency_p50_ms;
  std::optional<std::uint64_t> size_mb;
};

bool is_local_side(SourceKind k);
// Loaded in this process or a child of it, so admitted against the memory budget.
bool admitted_against_memory(SourceKind k);

using SortKey = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint64_t, std::uint64_t>;
SortKey speech_sort_key(const SpeechPolicy& policy, SpeechCapability capability, const SpeechRow& row);

// The explicit row (checked for the capability), or every row with the capability in key order,
// the remote ones left out when remote fallback is off and a local one exists.
std::expected<std::vector<SpeechRow>, InferenceError> speech_candidates(const std::vector<SpeechRow>& registry,
                                                                        const SpeechPolicy& policy,
                                                                        SpeechCapability capability,
                                                                        const std::optional<std::string>& model);

// The walk's texts for one operation.
struct WalkTexts {
  std::string_view not_implemented;  // "{}" = row id
  std::string_view blocked;          // "{}" = the refusal's display text
  std::string_view none_left;
  static WalkTexts transcription();
  static WalkTexts synthesis();
};

// Admission of a local row: what the row holds while it is used (the reservation, or a share of
// its charge), or the refusal.
template <class Held = ChargeShare>
using Admit = std::function<gax_async::Task<std::expected<Held, InferenceError>>(const SpeechRow&)>;
// Serving by one row with what its admission gave (empty for rows not admitted against memory):
// the result, or the failure; the routing explanation is set by the walk.
template <class Result, class Held = ChargeShare>
using Serve = std::function<gax_async::Task<std::expected<Result, InferenceError>>(const SpeechRow&, Held&)>;

// Walks `candidates` in order. Result must have `std::optional<std::string> routing_explanation`.
// What a row's admission gave is released once the row has served or failed; shares of the charge
// handed to its jobs and children stay with them.
template <class Result, class Held = ChargeShare>
gax_async::Task<std::expected<Result, InferenceError>> walk_speech_candidates(std::vector<SpeechRow> candidates,
                                                                              bool explicit_model, WalkTexts texts,
                                                                              Admit<Held> admit,
                                                                              Serve<Result, Held> serve);

// Runs `job(stop)` on the blocking pool holding the charge share until the job has produced its
// value; a dropped request asks the job to stop and waits for it (see gax_async::spawn_blocking).
template <class F>
auto run_admitted_blocking(ChargeShare charge, F job) -> gax_async::Task<std::invoke_result_t<F&, std::stop_token>> {
  auto with_share = [job = std::move(job), charge = std::move(charge)](std::stop_token stop) mutable {
    auto value = job(std::move(stop));
    charge.reset();
    return value;
  };
  return gax_async::spawn_blocking(std::move(with_share));
}

namespace detail {
std::string fill(std::string_view pattern, std::string_view value);
}

template <class Result, class Held>
gax_async::Task<std::expected<Result, InferenceError>> walk_speech_candidates(std::vector<SpeechRow> candidates,
                                                                              bool explicit_model, WalkTexts texts,
                                                                              Admit<Held> admit,
                                                                              Serve<Result, Held> serve) {
  using R = std::expected<Result, InferenceError>;
  std::optional<InferenceError> last_error;
  std::optional<std::string> blocked_reason;
  for (const SpeechRow& row : candidates) {
    Held reservation{};
    if (admitted_against_memory(row.source)) {
      auto admitted = co_await admit(row);
      if (!admitted) {
        if (explicit_model) co_return R(std::unexpect, admitted.error());
        blocked_reason = admitted.error().message();
        last_error = admitted.error();
        continue;
      }
      reservation = std::move(*admitted);
    }
    auto served = co_await serve(row, reservation);
    reservation = Held{};  // the row is done with; shares handed to its jobs and children stay
    if (!served) {
      if (explicit_model) co_return R(std::unexpect, served.error());
      last_error = served.error();
      continue;
    }
    if (row.source == SourceKind::proprietary && blocked_reason)
      served->routing_explanation = detail::fill(texts.blocked, *blocked_reason);
    co_return std::move(*served);
  }
  if (last_error) co_return R(std::unexpect, std::move(*last_error));
  co_return R(std::unexpect, gax_inference_types::error::InferenceFailed{std::string(texts.none_left)});
}

}  // namespace gax_speech
