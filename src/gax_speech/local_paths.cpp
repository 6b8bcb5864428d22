#include "gax_speech/local_paths.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_speech/internal/failed.hpp"
#include "gax_speech/speech.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_speech {
namespace {

namespace fs = std::filesystem;
namespace ie = gax_inference_types::error;

using internal::failed;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool is_kokoro(std::string_view repo) { return lower(repo).find("kokoro") != std::string::npos; }

constexpr std::string_view kKokoro6bit = "mlx-community/Kokoro-82M-6bit";
constexpr std::string_view kKokoroBf16 = "mlx-community/Kokoro-82M-bf16";
constexpr std::string_view kKokoroBf16Name = "Kokoro-82M-bf16";

}  // namespace

std::string kokoro_lang_code(const std::optional<std::string>& language) {
  const std::string l = lower(language.value_or("en"));
  if (l == "ja" || l == "japanese") return "j";
  if (l == "zh" || l == "zh-cn" || l == "chinese" || l == "mandarin") return "z";
  if (l == "es" || l == "spanish") return "e";
  if (l == "fr" || l == "french") return "f";
  if (l == "en-gb" || l == "british" || l == "british english") return "b";
  return "a";
}

bool kokoro_runtime_fallback_enabled(const gax_home::Env& env) {
  const auto v = env.get("GAX_SPEECH_KOKORO_FALLBACK");
  if (!v || !gax_base::is_valid_utf8(*v)) return true;
  const std::string t = lower(gax_base::trim_white_space(*v));
  return !(t == "false" || t == "off" || t == "0");
}

std::string speed_text(float speed) {
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), speed, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

ChildCommand synthesis_command(const gax_home::Env& env, std::string_view repo, const LocalTtsRequest& request,
                               const fs::path& output_dir) {
  ChildCommand c;
  c.args = {"--model", std::string(repo), "--text", request.text, "--output_path", output_dir.string()};
  if (request.voice) c.args.insert(c.args.end(), {"--voice", *request.voice});
  if (request.speed) c.args.insert(c.args.end(), {"--speed", speed_text(*request.speed)});
  if (is_kokoro(repo)) {
    c.args.insert(c.args.end(), {"--lang_code", kokoro_lang_code(request.language)});
  } else if (request.language) {
    if (auto code = normalize_lang_code(*request.language)) c.args.insert(c.args.end(), {"--lang_code", *code});
  }
  if (lower(repo).find("qwen3-tts") != std::string::npos) {
    if (request.reference_audio_path) c.args.insert(c.args.end(), {"--ref_audio", *request.reference_audio_path});
    if (request.reference_text) c.args.insert(c.args.end(), {"--ref_text", *request.reference_text});
    if (request.voice_instruction) c.args.insert(c.args.end(), {"--instruct", *request.voice_instruction});
  }
  if (is_kokoro(repo)) {
    auto device = [&](const char* name) -> std::optional<std::string> {
      auto v = env.get(name);
      if (v && gax_base::is_valid_utf8(*v)) return v;
      return std::nullopt;
    };
    std::string d = device("GAX_SPEECH_KOKORO_DEVICE").value_or(device("GAX_SPEECH_MLX_DEVICE").value_or("cpu"));
    c.env = {{"MLX_DEVICE", std::move(d)}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}};
  }
  return c;
}

std::vector<std::string> transcription_arguments(std::string_view hf_repo, const LocalSttRequest& request,
                                                 const fs::path& output_prefix) {
  std::vector<std::string> args = {"--model",       std::string(hf_repo),   "--audio",  request.audio_path,
                                   "--output-path", output_prefix.string(), "--format", "json"};
  if (request.language) {
    if (auto code = normalize_lang_code(*request.language)) args.insert(args.end(), {"--language", *code});
  }
  if (request.prompt) args.insert(args.end(), {"--context", *request.prompt});
  if (request.timestamps) args.push_back("--verbose");
  return args;
}

gax_async::Task<std::expected<Produced, InferenceError>> synthesize_local_mlx_repo(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string repo,
    std::string model_name, LocalTtsRequest request, ChargeShare charge, fs::path temp_root) {
  using R = std::expected<Produced, InferenceError>;
  auto dir = temp_work_dir(temp_root, "tts");
  if (!dir) co_return R(std::unexpect, dir.error());
  ChildCommand cmd = synthesis_command(env, repo, request, *dir);
  auto out = co_await run_mlx_audio_command_with_env(spawner, env, runtime, "tts.generate", std::move(cmd.args),
                                                     std::move(cmd.env), std::move(charge));
  if (!out) co_return R(std::unexpect, out.error());
  auto found = find_audio_file(*dir);
  if (!found) co_return R(std::unexpect, found.error());
  if (!*found)
    co_return R(std::unexpect,
                failed("mlx-audio synthesis produced no audio file: " + out->stderr_text +
                       (is_kokoro(repo) ? ". Kokoro models may crash on GPU — try GAX_SPEECH_KOKORO_DEVICE=cpu or use "
                                          "the default Qwen3-TTS model"
                                        : "")));
  co_return Produced{**found, std::move(model_name)};
}

gax_async::Task<std::expected<Produced, InferenceError>> synthesize_with_fallback(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string repo,
    std::string model_name, LocalTtsRequest request, ChargeShare charge, fs::path temp_root) {
  using R = std::expected<Produced, InferenceError>;
  auto first = co_await synthesize_local_mlx_repo(spawner, env, runtime, repo, model_name, request, charge, temp_root);
  if (first || repo != kKokoro6bit || !kokoro_runtime_fallback_enabled(env)) co_return first;
  auto second = co_await synthesize_local_mlx_repo(spawner, env, runtime, std::string(kKokoroBf16),
                                                   std::string(kKokoroBf16Name), request, charge, temp_root);
  if (second) co_return second;
  co_return R(std::unexpect, failed(first.error().message() + "; fallback " + std::string(kKokoroBf16Name) +
                                    " also failed: " + second.error().message()));
}

std::expected<fs::path, InferenceError> materialize_audio_output(const fs::path& temp_root, const fs::path& source,
                                                                 const std::optional<std::string>& requested,
                                                                 std::string_view format) {
  auto dest = requested_or_temp_output(temp_root, requested, format);
  if (!dest) return dest;
  if (auto p = ensure_parent_dir(*dest); !p) return std::unexpected(p.error());
  std::error_code ec;
  fs::copy_file(source, *dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(InferenceError(ie::Io{ec.message()}));
  return dest;
}

gax_async::Task<std::expected<std::string, InferenceError>> transcribe_via_speech_runtime(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string hf_repo,
    LocalSttRequest request, ChargeShare charge, fs::path temp_root) {
  using R = std::expected<std::string, InferenceError>;
  auto dir = temp_work_dir(temp_root, "stt");
  if (!dir) co_return R(std::unexpect, dir.error());
  const fs::path prefix = *dir / "transcript";
  auto out = co_await run_mlx_audio_command_with_env(
      spawner, env, runtime, "stt.generate", transcription_arguments(hf_repo, request, prefix), {}, std::move(charge));
  if (!out) co_return R(std::unexpect, out.error());
  auto text = read_transcription_result(prefix);
  if (!text) co_return R(std::unexpect, text.error());
  if (*text) co_return std::move(**text);
  if (auto from_stdout = extract_text_from_payload(out->stdout_text)) co_return std::move(*from_stdout);
  co_return R(std::unexpect, failed("mlx-audio transcription returned no text: " + out->stderr_text));
}

}  // namespace gax_speech

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
