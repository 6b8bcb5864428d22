// The managed speech runtime: a uv-managed Python virtual environment holding mlx-audio, whose
// two console scripts run local recognition and synthesis as child processes. The slot keeps the
// last runtime found ready and builds or repairs it on first use; a speech child holds its share
// of the model load's memory charge until it has really exited, also when its request is dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"

namespace gax_home {
class Env;
}
namespace gax_services {
class ProcessSpawner;
}
namespace gax_async {
class Mutex;
}

namespace gax_speech {

using gax_inference_types::InferenceError;
// One share of a local model load's memory charge: the memory returns to the admission budget
// when the last share is dropped.
using ChargeShare = std::shared_ptr<void>;

struct SpeechRuntime {
  std::filesystem::path root, python, stt_generate, tts_generate;
  static SpeechRuntime at(std::filesystem::path root);
  // "stt.generate" / "tts.generate" to their console scripts.
  std::expected<std::filesystem::path, InferenceError> command_for(std::string_view subcommand) const;
  bool operator==(const SpeechRuntime&) const = default;
};

struct CommandOutput {
  std::string stdout_text, stderr_text;
};

// The settings, read on every use; a blank value counts as unset.
std::filesystem::path speech_runtime_root(const gax_home::Env& env);
std::string select_speech_python(const gax_home::Env& env);
std::string speech_runtime_mlx_audio_spec(const gax_home::Env& env);
std::string speech_runtime_spacy_model_spec(const gax_home::Env& env);
// A regular file `name` in one of PATH's directories.
bool command_in_path(const gax_home::Env& env, std::string_view name);
// HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else HF_HOME/hub, else XDG_CACHE_HOME/huggingface/hub,
// else HOME/.cache/huggingface/hub.
std::filesystem::path hf_hub_dir(const gax_home::Env& env);
std::expected<void, InferenceError> ensure_parent_dir(const std::filesystem::path& path);

// root/bin/python runs `-c ""` with status 0.
gax_async::Task<bool> interpreter_healthy(gax_services::ProcessSpawner& spawner, std::filesystem::path root);
// The interpreter is healthy and both console scripts exist.
gax_async::Task<bool> is_ready(gax_services::ProcessSpawner& spawner, SpeechRuntime runtime);

enum class VenvOutcome { created, already_healthy, rebuilt };
gax_async::Task<std::expected<VenvOutcome, std::string>> ensure_venv(gax_services::ProcessSpawner& spawner,
                                                                     const gax_home::Env& env,
                                                                     std::filesystem::path root,
                                                                     std::string interpreter);

// Runs a console script of the runtime with `args`, the Hugging Face cache variable and then
// `env` (so a pair can override it); no time limit. The charge share is released once the child
// has exited; a dropped call kills the child and a reaper keeps the share until it is gone.
gax_async::Task<std::expected<CommandOutput, InferenceError>> run_mlx_audio_command_with_env(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string subcommand,
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra_env, ChargeShare charge);

// The engine's speech-runtime slot.
class SpeechRuntimeSlot {
 public:
  SpeechRuntimeSlot();
  ~SpeechRuntimeSlot();
  // A ready runtime: the cached one, the one on disk, or one created or repaired and installed.
  // Concurrent callers wait for the first.
  gax_async::Task<std::expected<SpeechRuntime, InferenceError>> ensure(gax_services::ProcessSpawner& spawner,
                                                                       const gax_home::Env& env);

 private:
  std::unique_ptr<gax_async::Mutex> m_;
  std::optional<SpeechRuntime> cached_;
};

}  // namespace gax_speech
