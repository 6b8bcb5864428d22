// Local speech through the managed runtime's console scripts: the arguments and environment of a
// synthesis or recognition child, the search for what it produced, the single Kokoro fallback,
// and copying the produced audio to where the caller wants it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_speech/runtime.hpp"

namespace gax_home {
class Env;
}
namespace gax_services {
class ProcessSpawner;
}

namespace gax_speech {

struct LocalTtsRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  std::optional<float> speed;
  std::optional<std::string> reference_audio_path, reference_text, voice_instruction;
};

struct LocalSttRequest {
  std::string audio_path;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  bool timestamps = false;
};

// ja/japanese -> j, zh/zh-cn/chinese/mandarin -> z, es -> e, fr -> f, en-gb/british -> b, else a.
std::string kokoro_lang_code(const std::optional<std::string>& language);
// GAX_SPEECH_KOKORO_FALLBACK: off only for false, off or 0 (trimmed, any case).
bool kokoro_runtime_fallback_enabled(const gax_home::Env& env);
// The shortest decimal that reads back as the same float, without exponent: 1 -> "1", 1.25 -> "1.25".
std::string speed_text(float speed);

struct ChildCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
ChildCommand synthesis_command(const gax_home::Env& env, std::string_view repo, const LocalTtsRequest& request,
                               const std::filesystem::path& output_dir);
std::vector<std::string> transcription_arguments(std::string_view hf_repo, const LocalSttRequest& request,
                                                 const std::filesystem::path& output_prefix);

struct Produced {
  std::filesystem::path audio;
  std::string model_name;
};
// One synthesis child for `repo`, writing into a new "tts" work directory under `temp_root`.
gax_async::Task<std::expected<Produced, InferenceError>> synthesize_local_mlx_repo(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string repo,
    std::string model_name, LocalTtsRequest request, ChargeShare charge, std::filesystem::path temp_root);
// The same, and once more with the bf16 Kokoro build when the 6-bit one failed and the fallback is on.
gax_async::Task<std::expected<Produced, InferenceError>> synthesize_with_fallback(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string repo,
    std::string model_name, LocalTtsRequest request, ChargeShare charge, std::filesystem::path temp_root);

// Copies `source` to the requested path, or to a new "audio-out" file named by the format.
std::expected<std::filesystem::path, InferenceError> materialize_audio_output(
    const std::filesystem::path& temp_root, const std::filesystem::path& source,
    const std::optional<std::string>& requested, std::string_view format);

// One recognition child; the transcript from its result file, else from its standard output.
gax_async::Task<std::expected<std::string, InferenceError>> transcribe_via_speech_runtime(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string hf_repo,
    LocalSttRequest request, ChargeShare charge, std::filesystem::path temp_root);

}  // namespace gax_speech
