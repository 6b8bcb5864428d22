// Transcription of WAV audio in this process with whisper.cpp: the cache of ggml model files (a
// missing one is downloaded under a per-model lock, to a temporary file checked by size and hash
// before it is renamed into place), WAV decoding to mono floats, resampling to 16 kHz, and one
// full transcription with fixed decoding parameters. whisper.cpp itself sits behind
// `WhisperBackend`, so everything around it runs and is tested without a model; the backend over
// whisper.cpp is `whisper_cpp_backend()` (whisper_cpp.hpp). Every function blocks its thread:
// callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace gax_services {
struct Services;
}
namespace gax_home {
class Env;
}

namespace gax_whisper {

struct WhisperError {
  enum class Kind { download, download_status, io, other };
  Kind kind = Kind::other;
  std::string subject;  // the URL (download kinds) or what was being done (io); empty for other
  std::string detail;   // the client's error, the status text, the system error, or the message
  // "whisper model download {}: {}", "whisper model download {} returned {}", "whisper io {}: {}",
  // "whisper: {}".
  std::string message() const;
};

// HOME/.gax/whisper; "no home dir" when HOME is unset, empty or relative. Creates nothing.
std::expected<std::filesystem::path, WhisperError> whisper_cache_dir(const gax_home::Env& env);
// Creates the cache directory and names "ggml-{name}.bin" in it.
std::expected<std::filesystem::path, WhisperError> resolve_model_path(const gax_home::Env& env, std::string_view name);
// The model file is in the cache; touches neither the network nor the disk beyond a stat.
bool model_cached(const gax_home::Env& env, std::string_view name);

// Where the model files are fetched from: "{repository_base}/ggml-{name}.bin".
struct ModelSource {
  std::string repository_base;
  std::chrono::seconds time_limit{600};
};
// The model file's path, downloaded first when missing. Concurrent callers (threads or
// processes) for one model take turns on "ggml-{name}.bin.lock"; the one that finds the file
// there when its turn comes downloads nothing.
std::expected<std::filesystem::path, WhisperError> ensure_model(const gax_services::Services& s,
                                                                const ModelSource& source, std::string_view name,
                                                                std::stop_token stop = {});
// Downloads into a temporary file of its own beside `destination`, checks the byte count against
// Content-Length and the SHA-256 against the hash the server names (an ETag of 64 hex digits),
// syncs it and renames it into place. A failure removes the temporary file.
std::expected<void, WhisperError> download_model(const gax_services::Services& s, const ModelSource& source,
                                                 std::string_view name, const std::filesystem::path& destination,
                                                 std::stop_token stop = {});

struct Audio {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};
// Integer samples of b bits become value / 2^(b-1); frames are averaged to mono.
std::expected<Audio, WhisperError> decode_wav_file(const std::filesystem::path& path);
// Resampled to 16 kHz in blocks of 1024 input samples (the last one zero-filled), flushed at the end.
std::expected<std::vector<float>, WhisperError> resample_to_16k(std::span<const float> samples, std::uint32_t rate);
// WHISPER_N_THREADS when it reads as an integer of 1 or more (blanks around it allowed), else 1.
int thread_count(const gax_home::Env& env);

// ---- the whisper.cpp interface ----
struct ContextParams {
  bool use_gpu = false;
  bool flash_attn = false;
  int gpu_device = 0;
  bool dtw_token_timestamps = false;
  std::size_t dtw_mem_size = std::size_t{128} << 20;
};
struct FullParams {
  int best_of = 1;  // greedy decoding
  std::string language;
  bool no_context = true;
  bool print_special = false, print_progress = false, print_realtime = false, print_timestamps = false;
  bool suppress_non_speech_tokens = true;
  float no_speech_threshold = 0.6f;
  int n_threads = 1;
  // Looked at between whisper.cpp's steps: once requested, the run ends early with an error.
  std::stop_token stop;
};
class WhisperState {
 public:
  virtual ~WhisperState() = default;
  virtual std::expected<void, std::string> full(const FullParams& params, std::span<const float> samples) = 0;
  virtual int n_segments() const = 0;
  virtual std::expected<std::string, std::string> segment_text(int i) const = 0;
};
class WhisperContext {
 public:
  virtual ~WhisperContext() = default;
  virtual std::expected<std::unique_ptr<WhisperState>, std::string> create_state() = 0;
};
class WhisperBackend {
 public:
  virtual ~WhisperBackend() = default;
  virtual std::expected<std::shared_ptr<WhisperContext>, std::string> load(const std::filesystem::path& model,
                                                                           const ContextParams& params) = 0;
};

class WhisperStt {
 public:
  static std::expected<WhisperStt, WhisperError> load_from_path(WhisperBackend& backend,
                                                                const std::filesystem::path& model_path,
                                                                std::string language);
  // The segments' texts joined without separators, trimmed.
  // `stop` ends the run early (with an error) once requested.
  std::expected<std::string, WhisperError> transcribe(std::span<const float> samples, std::uint32_t rate,
                                                      const gax_home::Env& env, std::stop_token stop = {}) const;
  std::expected<std::string, WhisperError> transcribe_file(const std::filesystem::path& path, const gax_home::Env& env,
                                                           std::stop_token stop = {}) const;
  const std::string& language() const { return language_; }

 private:
  WhisperStt(std::shared_ptr<WhisperContext> context, std::string language)
      : context_(std::move(context)), language_(std::move(language)) {}
  std::shared_ptr<WhisperContext> context_;
  std::string language_;
};

}  // namespace gax_whisper
