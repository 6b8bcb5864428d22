// What the speech tasks share: language codes for mlx-audio, a recognition result read back from
// its file or its output, the audio file a synthesis child wrote, output formats and media types,
// scratch directories, and the two requests to the ElevenLabs speech service.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"

namespace gax_http {
class Client;
}

namespace gax_speech {

using gax_inference_types::InferenceError;

// en, es, fr, ja, zh and their spelled-out names (ASCII case ignored). Another code passes through
// as written; an empty one is left out: a language is never silently turned into English.
std::optional<std::string> normalize_lang_code(std::string_view language);

// The transcript in a recognition payload: an object's string "text"; else its "transcripts"
// objects' texts joined by line feeds; else an array's elements' "text" (or "Content") joined by
// spaces. None when the payload is not JSON or holds none of these.
std::optional<std::string> extract_text_from_payload(std::string_view text);
// "{prefix}.json", then the prefix itself; the first that exists and holds a transcript.
std::expected<std::optional<std::string>, InferenceError> read_transcription_result(
    const std::filesystem::path& prefix);

// Files under `directory` (recursively) with the extension flac, wav, mp3, pcm or m4a (lower case).
std::expected<void, InferenceError> collect_audio_files(const std::filesystem::path& directory,
                                                        std::vector<std::filesystem::path>& found);
// The first of them in path order.
std::expected<std::optional<std::filesystem::path>, InferenceError> find_audio_file(
    const std::filesystem::path& directory);

// "audio/wav", "audio/flac", "audio/mpeg", "audio/L16", "audio/mp4" (ASCII case ignored; anything
// else is wav).
std::string media_type_for_format(std::string_view format);
// The ElevenLabs output format of a requested format: mp3, pcm and wav (the empty format too).
// The service returns no flac or m4a, so those (and any other) are refused, never answered with a
// wav file under another name.
std::expected<std::string, InferenceError> elevenlabs_output_format(std::string_view format);

// A new private (0700) directory "gax-{prefix}-XXXXXX" under `temp_root`.
std::expected<std::filesystem::path, InferenceError> temp_work_dir(const std::filesystem::path& temp_root,
                                                                   std::string_view prefix);
// `requested` when given, else a new "audio-out" work directory joined with "speech.{format}".
std::expected<std::filesystem::path, InferenceError> requested_or_temp_output(
    const std::filesystem::path& temp_root, const std::optional<std::string>& requested, std::string_view format);

// ---- ElevenLabs ----
struct ElevenLabsAuth {
  std::string base;  // the service's base URL
  std::string api_key;
};

struct SttRequest {
  std::string audio_path;
  std::optional<std::string> language;
};
struct SttResult {
  std::string text;
  std::optional<std::string> language;  // the reply's "language_code" when it is a string
};
// POST {base}/v1/speech-to-text, multipart: model_id, file, language_code (when given).
// `degradation`: the text of the client's certificate-store degradation when it was built degraded;
// a connection failure (not a time-out) of the request is followed by " [" + it + "]".
gax_async::Task<std::expected<SttResult, InferenceError>> transcribe_elevenlabs(
    const gax_http::Client& client, ElevenLabsAuth auth, std::string model_name, SttRequest request,
    std::optional<std::string> degradation = std::nullopt);

inline constexpr std::string_view kDefaultElevenLabsVoice = "MKCjzDUor9GPjfCOGOtw";
struct TtsRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<std::string> output_path;
  std::string format = "wav";
};
struct TtsResult {
  std::filesystem::path audio_path;
  std::string media_type;
  std::string voice_used;
};
// POST {base}/v1/text-to-speech/{voice}?output_format=..., JSON text, model_id, language_code;
// the reply's bytes are written to the output path. `degradation` as for transcription.
gax_async::Task<std::expected<TtsResult, InferenceError>> synthesize_elevenlabs(
    const gax_http::Client& client, ElevenLabsAuth auth, std::string model_name, TtsRequest request,
    std::filesystem::path temp_root, std::optional<std::string> degradation = std::nullopt);

}  // namespace gax_speech
