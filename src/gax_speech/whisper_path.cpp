#include "gax_speech/whisper_path.hpp"

#include <cxxabi.h>

#include "gax_async/coro.hpp"
#include "gax_services/services.hpp"
#include "gax_speech/candidates.hpp"
#include "gax_speech/internal/failed.hpp"
#include "gax_whisper/whisper.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_speech {
namespace {

namespace ie = gax_inference_types::error;
using internal::failed;

}  // namespace

gax_async::Task<std::expected<std::string, InferenceError>> transcribe_whisper(
    const gax_services::Services& s, std::shared_ptr<gax_whisper::WhisperBackend> backend,
    const gax_whisper::ModelSource& source, std::string model, std::string audio_path,
    std::optional<std::string> language, MeasuredAdmission admit) {
  using R = std::expected<std::string, InferenceError>;
  // The download blocks: it runs on the pool rather than on this task's worker. A cancelled wait
  // ends its lock wait and its transfer (the stop wakes it) and waits for that; `s` is the
  // caller's, still there until then.
  auto fetch = [&s, source, model](std::stop_token stop) { return gax_whisper::ensure_model(s, source, model, stop); };
  auto path = co_await gax_async::spawn_blocking(std::move(fetch));
  if (!path) co_return R(std::unexpect, failed("whisper download: " + path.error().message()));
  auto charge = admit(*path);
  if (!charge) co_return R(std::unexpect, std::move(charge.error()));
  auto env = s.env;
  // A job that throws is a join failure of this request. The job catches it itself: an exception
  // at the await is the request being cancelled, which must end the request, not fail the row.
  // A dropped request asks the transcription to stop (whisper.cpp looks between its steps) and
  // waits for it.
  auto job = [backend, env, model_path = *path, lang = language.value_or("auto"),
              audio = std::move(audio_path)](std::stop_token stop) -> R {
    try {
      auto stt = gax_whisper::WhisperStt::load_from_path(*backend, model_path, lang);
      if (!stt) return R(std::unexpect, failed("whisper load: " + stt.error().message()));
      auto text = stt->transcribe_file(audio, *env, std::move(stop));
      if (!text) return R(std::unexpect, failed("whisper transcribe: " + text.error().message()));
      return std::move(*text);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      return R(std::unexpect, failed(std::string("whisper join: ") + e.what()));
    }
  };
  auto text = co_await run_admitted_blocking(std::move(*charge), std::move(job));
  co_return text;
}

std::expected<ElevenLabsAuth, InferenceError> elevenlabs_auth(const std::string& row_id,
                                                              const ProprietarySource& source,
                                                              const KeyLookup& key_lookup) {
  if (!source.is_proprietary || !source.api_key_env)
    return std::unexpected(failed("model " + row_id + " is not an ElevenLabs proprietary model"));
  auto key = key_lookup(*source.api_key_env);
  if (!key)
    return std::unexpected(failed("missing API key " + *source.api_key_env +
                                  "; set the environment variable or store it with `gax secrets put " +
                                  *source.api_key_env + "`"));
  return ElevenLabsAuth{source.endpoint, std::move(*key)};
}

}  // namespace gax_speech

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
