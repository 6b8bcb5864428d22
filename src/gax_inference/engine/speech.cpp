// The engine's speech tasks: the speech rows of its registry walked in the speech order, each row
// loaded on this machine admitted against the memory budget just before it is used, and served by
// whisper.cpp in this process, the ElevenLabs service, or a child of the managed speech runtime.
// Every blocking job and speech child holds a share of its row's admission charge, so memory stays
// charged until the last of them has ended.
#include "gax_speech/speech.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_base/log.hpp"
#include "gax_home/env.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_services/services.hpp"
#include "gax_speech/candidates.hpp"
#include "gax_speech/local_paths.hpp"
#include "gax_speech/runtime.hpp"
#include "gax_speech/whisper_path.hpp"
#include "gax_whisper/whisper.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference {
namespace {

namespace fs = std::filesystem;
namespace gs = gax_speech;

const std::shared_ptr<spdlog::logger>& speech_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference);
  return l;
}

InferenceError speech_failed(std::string text) { return error::InferenceFailed{std::move(text)}; }

gs::SourceKind speech_source_kind(SourceKind k) {
  switch (k) {
    case SourceKind::Local: return gs::SourceKind::local;
    case SourceKind::RemoteApi: return gs::SourceKind::remote_api;
    case SourceKind::CodexCli: return gs::SourceKind::codex_cli;
    case SourceKind::Ollama: return gs::SourceKind::ollama;
    case SourceKind::Mlx: return gs::SourceKind::mlx;
    case SourceKind::WhisperCpp: return gs::SourceKind::whisper_cpp;
    case SourceKind::WindowsSpeech: return gs::SourceKind::windows_speech;
    case SourceKind::VllmMlx: return gs::SourceKind::vllm_mlx;
    case SourceKind::ManagedVllmMlx: return gs::SourceKind::managed_vllm_mlx;
    case SourceKind::AppleFoundationModels: return gs::SourceKind::apple_foundation_models;
    case SourceKind::Proprietary: return gs::SourceKind::proprietary;
    case SourceKind::Delegated: return gs::SourceKind::delegated;
  }
  return gs::SourceKind::delegated;
}

std::optional<gs::SpeechCapability> speech_capability(ModelCapability c) {
  if (c == ModelCapability::SpeechToText) return gs::SpeechCapability::speech_to_text;
  if (c == ModelCapability::TextToSpeech) return gs::SpeechCapability::text_to_speech;
  return std::nullopt;
}

// A catalogue row as far as choosing among speech rows goes.
gs::SpeechRow speech_row(const ModelSchema& r) {
  gs::SpeechRow row;
  row.id = r.id;
  row.name = r.name;
  row.source = speech_source_kind(r.source_kind());
  if (const auto* p = std::get_if<source::Proprietary>(&r.source)) row.provider = p->provider;
  for (const auto c : r.capabilities)
    if (auto s = speech_capability(c)) row.capabilities.push_back(*s);
  row.available = r.available;
  row.latency_p50_ms = r.performance.latency_p50_ms;
  row.size_mb = r.cost.size_mb;
  return row;
}

// Scratch directories of speech children and default output files: the system's temporary
// directory, as the environment the engine was given names it.
fs::path speech_temp_root(const gax_home::Env& env) {
  if (auto t = env.get("TMPDIR"); t && !t->empty()) return fs::path(*t);
  return "/tmp";
}

// The size of the files at `path`: a single file's own size, or everything under a directory.
std::uint64_t speech_measured_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  return estimate_model_size(path);
}

// ["reference_audio_path", "voice_instruction"]
std::string speech_control_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

std::string speech_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool speech_is_elevenlabs(const ModelSchema& row) {
  const auto* p = std::get_if<source::Proprietary>(&row.source);
  return p && p->provider == "elevenlabs";
}

// The key of an ElevenLabs row, looked up on the blocking pool (the secret store may wait on the
// desktop keychain).
Task<std::expected<gs::ElevenLabsAuth, InferenceError>> speech_elevenlabs_auth(const SpeechServices& sp,
                                                                               const ModelSchema& row) {
  gs::ProprietarySource ps;
  if (const auto* p = std::get_if<source::Proprietary>(&row.source)) {
    ps.is_proprietary = true;
    ps.endpoint = p->endpoint;
    if (const auto* k = std::get_if<auth::ApiKeyEnv>(&p->auth)) ps.api_key_env = k->env_var;
  }
  gs::KeyLookup lookup = sp.key_lookup;
  if (!lookup)
    lookup = [](const std::string&) -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("no key lookup is configured"));
    };
  auto resolve = [id = row.id, ps = std::move(ps), lookup = std::move(lookup)](std::stop_token) {
    return gs::elevenlabs_auth(id, ps, lookup);
  };
  auto found = co_await gax_async::spawn_blocking(std::move(resolve));
  co_return found;
}

// The row's reservation corrected to the measured size of its files, and one share of its charge.
std::expected<ChargeShare, InferenceError> speech_share_after_measuring(LocalLoadReservation* reservation,
                                                                        std::uint64_t bytes,
                                                                        std::string_view missing_text) {
  if (!reservation) return std::unexpected(speech_failed(std::string(missing_text)));
  if (auto r = reservation->reconcile_measured_weights(bytes); !r) return std::unexpected(from_admission(r.error()));
  return reservation->share_charge();
}

// The directory of a local speech row's files, fetched when missing.
Task<std::expected<fs::path, InferenceError>> speech_ensure_local(const InferenceEngine& engine,
                                                                  const ModelSchema& row) {
  if (!engine.parts().registry_services)
    co_return std::unexpected(speech_failed("no model store is configured for " + row.id));
  std::string id = row.id;
  auto dir = co_await engine.parts().registry_services->acquire_and_ensure(std::move(id));
  co_return dir;
}

std::expected<const gax_services::Services*, InferenceError> speech_services_of(const SpeechServices& sp,
                                                                                const ModelSchema& row) {
  if (!sp.services || !sp.services->processes || !sp.services->env)
    return std::unexpected(speech_failed("speech services are not configured for " + row.id));
  return sp.services.get();
}

// ----- Speech to text ----------------------------------------------------------------------------

Task<std::expected<TranscribeResult, InferenceError>> speech_transcribe_whisper(const SpeechServices& sp,
                                                                                const ModelSchema& row,
                                                                                const TranscribeRequest& request,
                                                                                LocalLoadReservation* reservation) {
  using R = std::expected<TranscribeResult, InferenceError>;
  auto services = speech_services_of(sp, row);
  if (!services) co_return R(std::unexpect, services.error());
  if (!sp.whisper) co_return R(std::unexpect, speech_failed("no whisper.cpp back-end is configured for " + row.id));
  const auto& src = std::get<source::WhisperCpp>(row.source);
  gs::MeasuredAdmission admit = [reservation](const fs::path& file) {
    return speech_share_after_measuring(reservation, speech_measured_bytes(file),
                                        "local Whisper path missing admission");
  };
  // Named: the call takes it by reference across its suspensions.
  const gax_whisper::ModelSource models{sp.whisper_models_url};
  std::string model = src.model;
  std::string audio_path = request.audio_path;
  std::optional<std::string> language = request.language;
  auto text = co_await gs::transcribe_whisper(**services, sp.whisper, models, std::move(model), std::move(audio_path),
                                              std::move(language), std::move(admit));
  if (!text) co_return R(std::unexpect, text.error());
  TranscribeResult out;
  out.text = std::move(*text);
  out.model_used = row.name;
  out.language = request.language;
  co_return out;
}

Task<std::expected<TranscribeResult, InferenceError>> speech_transcribe_elevenlabs(const SpeechServices& sp,
                                                                                   const ModelSchema& row,
                                                                                   const TranscribeRequest& request) {
  using R = std::expected<TranscribeResult, InferenceError>;
  auto auth = co_await speech_elevenlabs_auth(sp, row);
  if (!auth) co_return R(std::unexpect, auth.error());
  if (!sp.http) co_return R(std::unexpect, speech_failed("no HTTP client is configured for " + row.id));
  // Arguments are named first: GCC 12 destroys temporaries made inside a co_await twice.
  gs::SttRequest stt{request.audio_path, request.language};
  std::string model_name = row.name;
  gs::ElevenLabsAuth key = std::move(*auth);
  std::optional<std::string> degradation = sp.http_degradation;
  auto heard = co_await gs::transcribe_elevenlabs(*sp.http, std::move(key), std::move(model_name), std::move(stt),
                                                  std::move(degradation));
  if (!heard) co_return R(std::unexpect, heard.error());
  TranscribeResult out;
  out.text = std::move(heard->text);
  out.model_used = row.name;
  out.language = std::move(heard->language);
  co_return out;
}

Task<std::expected<TranscribeResult, InferenceError>> speech_transcribe_local_mlx(InferenceEngine& engine,
                                                                                  const SpeechServices& sp,
                                                                                  const ModelSchema& row,
                                                                                  const TranscribeRequest& request,
                                                                                  LocalLoadReservation* reservation) {
  using R = std::expected<TranscribeResult, InferenceError>;
  auto services = speech_services_of(sp, row);
  if (!services) co_return R(std::unexpect, services.error());
  auto dir = co_await speech_ensure_local(engine, row);
  if (!dir) co_return R(std::unexpect, dir.error());
  auto share = speech_share_after_measuring(reservation, estimate_model_size(*dir), "local STT path missing admission");
  if (!share) co_return R(std::unexpect, share.error());
  auto runtime = co_await engine.ensure_speech_runtime();
  if (!runtime) co_return R(std::unexpect, runtime.error());
  const auto* mlx = std::get_if<source::Mlx>(&row.source);
  if (!mlx)
    co_return R(std::unexpect, speech_failed("speech runtime needs an MLX model repo; " + row.id + " is not one"));
  const auto& env = *(*services)->env;
  gs::LocalSttRequest local{request.audio_path, request.language, request.prompt, request.timestamps};
  gs::SpeechRuntime rt = std::move(*runtime);
  std::string repo = mlx->hf_repo;
  gs::ChargeShare charge = std::move(*share);
  fs::path temp_root = speech_temp_root(env);
  auto text = co_await gs::transcribe_via_speech_runtime(*(*services)->processes, env, std::move(rt), std::move(repo),
                                                         std::move(local), std::move(charge), std::move(temp_root));
  if (!text) co_return R(std::unexpect, text.error());
  TranscribeResult out;
  out.text = std::move(*text);
  out.model_used = row.name;
  out.language = request.language;
  co_return out;
}

// ----- Text to speech ----------------------------------------------------------------------------

Task<std::expected<SynthesizeResult, InferenceError>> speech_synthesize_elevenlabs(const SpeechServices& sp,
                                                                                   const ModelSchema& row,
                                                                                   const SynthesizeRequest& request) {
  using R = std::expected<SynthesizeResult, InferenceError>;
  const auto controls = requested_advanced_controls(request);
  if (!controls.empty()) {
    if (request.strict_capabilities)
      co_return R(std::unexpect, speech_failed("ElevenLabs backend does not support Qwen3-TTS advanced controls " +
                                               speech_control_list(controls) +
                                               "; route to a Qwen3-TTS model or set strict_capabilities = false"));
    speech_log()->warn("Qwen3-TTS advanced controls ignored by ElevenLabs backend model={} fields={}", row.name,
                       speech_control_list(controls));
  }
  auto auth = co_await speech_elevenlabs_auth(sp, row);
  if (!auth) co_return R(std::unexpect, auth.error());
  if (!sp.http) co_return R(std::unexpect, speech_failed("no HTTP client is configured for " + row.id));
  auto services = speech_services_of(sp, row);
  if (!services) co_return R(std::unexpect, services.error());
  gs::TtsRequest tts{request.text, request.voice, request.language, request.output_path, request.format};
  std::string model_name = row.name;
  gs::ElevenLabsAuth key = std::move(*auth);
  fs::path temp_root = speech_temp_root(*(*services)->env);
  std::optional<std::string> degradation = sp.http_degradation;
  auto said = co_await gs::synthesize_elevenlabs(*sp.http, std::move(key), std::move(model_name), std::move(tts),
                                                 std::move(temp_root), std::move(degradation));
  if (!said) co_return R(std::unexpect, said.error());
  SynthesizeResult out;
  out.audio_path = said->audio_path.string();
  out.media_type = std::move(said->media_type);
  out.model_used = row.name;
  out.voice_used = std::move(said->voice_used);
  co_return out;
}

Task<std::expected<SynthesizeResult, InferenceError>> speech_synthesize_local_mlx(InferenceEngine& engine,
                                                                                  const SpeechServices& sp,
                                                                                  const ModelSchema& row,
                                                                                  const SynthesizeRequest& request,
                                                                                  LocalLoadReservation* reservation) {
  using R = std::expected<SynthesizeResult, InferenceError>;
  const auto& mlx = std::get<source::Mlx>(row.source);
  const auto controls = requested_advanced_controls(request);
  if (!controls.empty() && speech_lower(mlx.hf_repo).find("qwen3-tts") == std::string::npos) {
    if (request.strict_capabilities)
      co_return R(std::unexpect,
                  speech_failed("model " + row.name + " does not support Qwen3-TTS advanced controls " +
                                speech_control_list(controls) +
                                "; route to a Qwen3-TTS model or set strict_capabilities = false to degrade"));
    speech_log()->warn(
        "Qwen3-TTS advanced controls set on non-Qwen3-TTS backend — ignored (set strict_capabilities=true to error "
        "instead) model={} fields={}",
        row.name, speech_control_list(controls));
  }
  auto services = speech_services_of(sp, row);
  if (!services) co_return R(std::unexpect, services.error());
  auto dir = co_await speech_ensure_local(engine, row);
  if (!dir) co_return R(std::unexpect, dir.error());
  auto share = speech_share_after_measuring(reservation, estimate_model_size(*dir), "local TTS path missing admission");
  if (!share) co_return R(std::unexpect, share.error());
  auto runtime = co_await engine.ensure_speech_runtime();
  if (!runtime) co_return R(std::unexpect, runtime.error());
  const auto& env = *(*services)->env;
  const fs::path temp_root = speech_temp_root(env);
  gs::LocalTtsRequest local{request.text,
                            request.voice,
                            request.language,
                            request.speed,
                            request.reference_audio_path,
                            request.reference_text,
                            request.voice_instruction};
  gs::SpeechRuntime rt = std::move(*runtime);
  std::string repo = mlx.hf_repo;
  std::string model_name = row.name;
  gs::ChargeShare charge = std::move(*share);
  fs::path scratch = temp_root;
  auto produced = co_await gs::synthesize_with_fallback(*(*services)->processes, env, std::move(rt), std::move(repo),
                                                        std::move(model_name), std::move(local), std::move(charge),
                                                        std::move(scratch));
  if (!produced) co_return R(std::unexpect, produced.error());
  auto copy = [temp_root, source = produced->audio, requested = request.output_path, format = request.format](
                  std::stop_token) { return gs::materialize_audio_output(temp_root, source, requested, format); };
  auto dest = co_await gax_async::spawn_blocking(std::move(copy));
  if (!dest) co_return R(std::unexpect, dest.error());
  SynthesizeResult out;
  out.audio_path = dest->string();
  out.media_type = gs::media_type_for_format(request.format);
  out.model_used = std::move(produced->model_name);
  out.voice_used = request.voice;
  co_return out;
}

// The candidates as the walk sees them, and the rows themselves by id.
struct SpeechWalkRows {
  std::vector<gs::SpeechRow> rows;
  std::map<std::string, ModelSchema> by_id;
};
SpeechWalkRows speech_walk_rows(std::vector<ModelSchema> candidates) {
  SpeechWalkRows w;
  for (auto& r : candidates) {
    w.rows.push_back(speech_row(r));
    std::string id = r.id;
    w.by_id.emplace(std::move(id), std::move(r));
  }
  return w;
}

// The walk's admission step: a row is admitted through the engine, and its reservation is held
// until the row has served or failed. `walk` must outlive the walk.
gs::Admit<ReservationPtr> speech_admitter(InferenceEngine& engine, const SpeechWalkRows& walk, bool explicit_model) {
  return
      [&engine, &walk, explicit_model](const gs::SpeechRow& r) -> Task<std::expected<ReservationPtr, InferenceError>> {
        auto a = engine.admit_speech_candidate(walk.by_id.at(r.id), explicit_model);
        if (a.kind != SpeechAdmission::Kind::Admitted) co_return std::unexpected(std::move(*a.error));
        co_return std::move(a.reservation);
      };
}

}  // namespace

ProviderKeyLookup provider_key_lookup(std::shared_ptr<gax_secrets::SecretLookup> lookup) {
  return [lookup = std::move(lookup)](const std::string& name) -> std::expected<std::string, std::string> {
    auto value = lookup->resolve_env_or_keychain(name);
    if (!value) return std::unexpected(name + " is not set");
    return std::move(*value);
  };
}

std::shared_ptr<gax_speech::SpeechRuntimeSlot> InferenceEngine::new_speech_runtime_slot() {
  return std::make_shared<gax_speech::SpeechRuntimeSlot>();
}

std::expected<std::vector<ModelSchema>, InferenceError> InferenceEngine::speech_candidates(
    ModelCapability capability, const std::optional<std::string>& model) const {
  const auto cap = speech_capability(capability);
  if (!cap)
    return std::unexpected(
        speech_failed("no models registered for capability " + std::string(display_name(capability))));
  const auto reg = unified_registry(nullptr);
  std::vector<gs::SpeechRow> rows;
  rows.reserve(reg->in_order().size());
  for (const auto& r : reg->in_order()) rows.push_back(speech_row(r));
  const SpeechPolicy policy = parts_.speech ? parts_.speech->policy : SpeechPolicy{};
  auto picked = gs::speech_candidates(rows, policy, *cap, model);
  if (!picked) return std::unexpected(std::move(picked.error()));
  std::vector<ModelSchema> out;
  out.reserve(picked->size());
  for (const auto& p : *picked) out.push_back(*reg->get(p.id));
  return out;
}

SpeechAdmission InferenceEngine::admit_speech_candidate(const ModelSchema& row, bool explicit_model) {
  SpeechAdmission a;
  if (!gs::admitted_against_memory(speech_source_kind(row.source_kind()))) return a;
  auto reserved = reserve_local_request(row, 0);
  if (reserved) {
    a.reservation = std::move(*reserved);
    return a;
  }
  a.kind = explicit_model ? SpeechAdmission::Kind::BlockedExplicit : SpeechAdmission::Kind::Blocked;
  a.error = std::move(reserved.error());
  return a;
}

Task<std::expected<gax_speech::SpeechRuntime, InferenceError>> InferenceEngine::ensure_speech_runtime() {
  using R = std::expected<gax_speech::SpeechRuntime, InferenceError>;
  if (!parts_.speech || !parts_.speech->services || !parts_.speech->services->processes ||
      !parts_.speech->services->env)
    co_return R(std::unexpect, speech_failed("speech services are not configured"));
  const auto services = parts_.speech->services;
  auto runtime = co_await speech_runtime_slot_->ensure(*services->processes, *services->env);
  co_return runtime;
}

Task<std::expected<TranscribeResult, InferenceError>> InferenceEngine::transcribe(TranscribeRequest request) {
  using R = std::expected<TranscribeResult, InferenceError>;
  // In a forked child, a lock of the engine or of its neighbours that a thread of the parent held at
  // the fork fails the request at once.
  std::optional<InferenceError> refused;
  try {
    auto candidates = speech_candidates(ModelCapability::SpeechToText, request.model);
    if (!candidates) co_return R(std::unexpect, candidates.error());
    const bool explicit_model = request.model.has_value();
    // Held for the whole request: the walk's rows, serving and jobs may outlive a change of parts.
    const std::shared_ptr<const SpeechServices> sp =
        parts_.speech ? parts_.speech : std::make_shared<const SpeechServices>();
    SpeechWalkRows walk = speech_walk_rows(std::move(*candidates));

    gs::Admit<ReservationPtr> admit = speech_admitter(*this, walk, explicit_model);
    gs::Serve<TranscribeResult, ReservationPtr> serve =
        [this, &walk, &request, sp](
            const gs::SpeechRow& r,
            ReservationPtr& reservation) -> Task<std::expected<TranscribeResult, InferenceError>> {
      const ModelSchema& row = walk.by_id.at(r.id);
      switch (row.source_kind()) {
        case SourceKind::Mlx: {
          auto out = co_await speech_transcribe_local_mlx(*this, *sp, row, request, reservation.get());
          co_return out;
        }
        case SourceKind::WhisperCpp: {
          auto out = co_await speech_transcribe_whisper(*sp, row, request, reservation.get());
          co_return out;
        }
        case SourceKind::Proprietary:
          if (speech_is_elevenlabs(row)) {
            auto out = co_await speech_transcribe_elevenlabs(*sp, row, request);
            co_return out;
          }
          break;
        default: break;
      }
      co_return std::unexpected(speech_failed("speech-to-text not implemented for model source: " + row.id));
    };
    auto result = co_await gs::walk_speech_candidates<TranscribeResult, ReservationPtr>(
        std::move(walk.rows), explicit_model, gs::WalkTexts::transcription(), std::move(admit), std::move(serve));
    co_return result;
  } catch (const gax_base::HeldAcrossFork& e) {
    refused = held_across_fork(e);
  }
  co_return R(std::unexpect, std::move(*refused));
}

Task<std::expected<SynthesizeResult, InferenceError>> InferenceEngine::synthesize(SynthesizeRequest request) {
  using R = std::expected<SynthesizeResult, InferenceError>;
  // In a forked child, a lock of the engine or of its neighbours that a thread of the parent held at
  // the fork fails the request at once.
  std::optional<InferenceError> refused;
  try {
    auto candidates = speech_candidates(ModelCapability::TextToSpeech, request.model);
    if (!candidates) co_return R(std::unexpect, candidates.error());
    const bool explicit_model = request.model.has_value();
    const std::shared_ptr<const SpeechServices> sp =
        parts_.speech ? parts_.speech : std::make_shared<const SpeechServices>();
    SpeechWalkRows walk = speech_walk_rows(std::move(*candidates));

    gs::Admit<ReservationPtr> admit = speech_admitter(*this, walk, explicit_model);
    gs::Serve<SynthesizeResult, ReservationPtr> serve =
        [this, &walk, &request, sp](
            const gs::SpeechRow& r,
            ReservationPtr& reservation) -> Task<std::expected<SynthesizeResult, InferenceError>> {
      const ModelSchema& row = walk.by_id.at(r.id);
      switch (row.source_kind()) {
        case SourceKind::Mlx: {
          auto out = co_await speech_synthesize_local_mlx(*this, *sp, row, request, reservation.get());
          co_return out;
        }
        case SourceKind::WindowsSpeech:
          co_return std::unexpected(speech_failed("Windows OS TTS is only available on Windows"));
        case SourceKind::Proprietary:
          if (speech_is_elevenlabs(row)) {
            auto out = co_await speech_synthesize_elevenlabs(*sp, row, request);
            co_return out;
          }
          break;
        default: break;
      }
      co_return std::unexpected(speech_failed("text-to-speech not implemented for model source: " + row.id));
    };
    auto result = co_await gs::walk_speech_candidates<SynthesizeResult, ReservationPtr>(
        std::move(walk.rows), explicit_model, gs::WalkTexts::synthesis(), std::move(admit), std::move(serve));
    co_return result;
  } catch (const gax_base::HeldAcrossFork& e) {
    refused = held_across_fork(e);
  }
  co_return R(std::unexpect, std::move(*refused));
}

}  // namespace gax_inference

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
