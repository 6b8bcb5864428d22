// Transcription of a row served by whisper.cpp in this process, and the credentials of an
// ElevenLabs row: the pieces of the speech-to-text task that sit between the candidate walk and
// the back-ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_speech/runtime.hpp"
#include "gax_speech/speech.hpp"

namespace gax_services {
struct Services;
}
namespace gax_whisper {
class WhisperBackend;
struct ModelSource;
}  // namespace gax_whisper

namespace gax_speech {

// Turns the admission of a whisper row into a share of its memory charge once the model file is
// there to be measured (the admission corrected to the file's size), or refuses.
using MeasuredAdmission =
    std::function<std::expected<ChargeShare, InferenceError>(const std::filesystem::path& model_file)>;

// The model file of `model` (downloaded when missing), its admission corrected to the file, then,
// on the blocking pool holding the charge share, the model loaded and the audio transcribed.
// `language` absent: whisper detects it.
gax_async::Task<std::expected<std::string, InferenceError>> transcribe_whisper(
    const gax_services::Services& s, std::shared_ptr<gax_whisper::WhisperBackend> backend,
    const gax_whisper::ModelSource& source, std::string model, std::string audio_path,
    std::optional<std::string> language, MeasuredAdmission admit);

// An ElevenLabs row's source as far as credentials go.
struct ProprietarySource {
  bool is_proprietary = false;
  std::optional<std::string> api_key_env;  // set when the auth is of kind api_key_env
  std::string endpoint;
};
using KeyLookup = std::function<std::expected<std::string, std::string>(const std::string& env_var)>;
std::expected<ElevenLabsAuth, InferenceError> elevenlabs_auth(const std::string& row_id,
                                                              const ProprietarySource& source,
                                                              const KeyLookup& key_lookup);

}  // namespace gax_speech
