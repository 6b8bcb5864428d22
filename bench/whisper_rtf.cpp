// Transcription real-time factor: whisper.cpp run through this runtime against the bare tool, on the
// same WAV and model with the same thread count, in one run.
// - ours: gax_whisper::WhisperStt over whisper_cpp_backend(), as a transcription request runs it:
//   the model file checked and loaded, the WAV decoded, one state, whisper_full, the segments joined.
// - the bare tool: whisper.cpp's C API driven the way its command-line example drives it for
//   `-m MODEL -f WAV -t THREADS -l en -np` (read a 16-bit 16 kHz PCM WAV, load the model, one
//   whisper_full, read the segments), with the runtime's context and decoding parameters, so the
//   ratio is the runtime's own overhead. The whisper.rn package this project builds whisper.cpp
//   from ships the library without its example programs, so the driver is written here.
// Two comparisons: a whole run (model load + transcription, what one run of the command-line
// program pays) and the transcription alone with the model loaded once (each run with a state of
// its own on both sides, as the runtime makes one per transcription). The sides take turns,
// `rounds` times each; the best time of each counts. RTF = processing time / audio duration.
//
// Model: $GAX_WHISPER_MODEL when set (a ggml whisper model file), else one written here (no registry
// package ships a trained whisper model): by default the gax_whisper tests' model (untrained
// weights, a few numbers wide, steered to decode "hello world"), or with `tiny` a model of whisper
// tiny's shape (4 layers of 384) holding pseudo-random weights, so the encoder and decoder do a
// real model's amount of work on garbage. Either way the RTFs are not a trained model's; the ratio
// is the runtime's overhead over whisper.cpp. Audio: espeak-ng speaking a sentence, resampled once
// to 16 kHz before timing; a generated tone when espeak-ng is missing.
//   bench_whisper_rtf [rounds] [threads] [test|tiny]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "gax_home/env.hpp"
#include "gax_whisper/model_check.hpp"
#include "gax_whisper/testing.hpp"
#include "gax_whisper/whisper.hpp"
#include "gax_whisper/whisper_cpp.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog, and the runtime writes down every word it hears.";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// A mono 16-bit PCM WAV at 16 kHz.
bool write_wav16k(const fs::path& path, const std::vector<float>& samples) {
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(36 + samples.size() * 2));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, 16000);
  put_u32(out, 16000 * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(samples.size() * 2));
  for (float s : samples) {
    const float c = std::clamp(s, -1.0f, 1.0f);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

// The bare tool's WAV reader: 16-bit PCM at 16 kHz, channels averaged to mono, as whisper.cpp's
// command-line example reads its input.
bool read_wav16k(const fs::path& path, std::vector<float>& out) {
  std::ifstream f(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at) | std::uint32_t{u16(at + 2)} << 16);
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  std::size_t channels = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::size_t size = u32(at + 4), body = at + 8;
    if (body + size > b.size()) return false;
    if (b.compare(at, 4, "fmt ") == 0 && size >= 16) {
      if (u16(body) != 1 || u32(body + 4) != 16000 || u16(body + 14) != 16) return false;
      channels = u16(body + 2);
    } else if (b.compare(at, 4, "data") == 0 && channels > 0) {
      const std::size_t frames = size / (2 * channels);
      out.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c)
          sum += static_cast<float>(static_cast<std::int16_t>(u16(body + 2 * (i * channels + c)))) / 32768.0f;
        out[i] = sum / static_cast<float>(channels);
      }
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

// One run of the bare tool: the transcript, or empty on failure. With `loaded`, the model is the one
// given and the run makes a state of its own (a reused state would carry its sampling generator
// on, and the temperature fallback would then decode other tokens than the runtime's fresh one).
std::string bare_run(const fs::path& model, const fs::path& wav, int threads, whisper_context* loaded = nullptr) {
  std::vector<float> pcm;
  if (!read_wav16k(wav, pcm)) return {};
  whisper_context* ctx = loaded;
  if (ctx == nullptr) {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;  // the runtime's context parameters
    cp.flash_attn = false;
    ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    if (ctx == nullptr) return {};
  }
  whisper_state* state = loaded != nullptr ? whisper_init_state(ctx) : nullptr;
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.language = "en";
  p.no_context = true;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.suppress_nst = true;
  p.no_speech_thold = 0.6f;
  p.n_threads = threads;
  std::string text;
  const int n = static_cast<int>(pcm.size());
  const int rc =
      state != nullptr ? whisper_full_with_state(ctx, state, p, pcm.data(), n) : whisper_full(ctx, p, pcm.data(), n);
  if (rc == 0) {
    const int segments = state != nullptr ? whisper_full_n_segments_from_state(state) : whisper_full_n_segments(ctx);
    for (int i = 0; i < segments; ++i)
      text +=
          state != nullptr ? whisper_full_get_segment_text_from_state(state, i) : whisper_full_get_segment_text(ctx, i);
  }
  if (state != nullptr) whisper_free_state(state);
  if (loaded == nullptr) whisper_free(ctx);
  const auto first = text.find_first_not_of(" \t\n");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Pseudo-random weights of a small spread, layer norms at one: a network of real size whose
// activations stay finite.
float noise(const std::string& name, std::size_t k) {
  if (name.ends_with("ln.weight") || name.ends_with("ln_post.weight")) return 1.0f;
  const auto h = static_cast<std::uint32_t>((k + 1) * 2654435761u) >> 8;
  return (static_cast<float>(h & 0xFFFF) / 65536.0f - 0.5f) * 0.1f;
}

struct Pair {
  double ours = 1e99, bare = 1e99;
  std::string ours_text, bare_text;
};

Pair interleaved(int rounds, const std::function<std::string()>& ours, const std::function<std::string()>& bare) {
  Pair p;
  const auto time = [](const std::function<std::string()>& f, double& best, std::string& text) {
    const auto t0 = std::chrono::steady_clock::now();
    text = f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      time(ours, p.ours, p.ours_text);
      time(bare, p.bare, p.bare_text);
    } else {
      time(bare, p.bare, p.bare_text);
      time(ours, p.ours, p.ours_text);
    }
  }
  return p;
}

void print(const char* what, const Pair& p, double audio_seconds) {
  std::printf("%s: gax_whisper %.1f ms (RTF %.4f), whisper.cpp alone %.1f ms (RTF %.4f), ratio %.2f%s\n", what,
              p.ours * 1e3, p.ours / audio_seconds, p.bare * 1e3, p.bare / audio_seconds, p.ours / p.bare,
              p.ours_text == p.bare_text ? "" : " (TRANSCRIPTS DIFFER)");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  spdlog::set_level(spdlog::level::warn);  // as the module logs: warnings and errors only
  const fs::path dir = fs::temp_directory_path() / ("gax-bench-whisper-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  fs::path model;
  if (const char* m = std::getenv("GAX_WHISPER_MODEL"); m != nullptr && *m != '\0') {
    model = m;
    std::printf("model: %s\n", model.c_str());
  } else {
    const bool tiny = argc > 3 && std::string(argv[3]) == "tiny";
    model = dir / "ggml-bench.bin";
    std::string bytes;
    if (tiny) {
      gax_whisper::testing::Header h;
      h.n_audio_state = h.n_text_state = 384;
      h.n_audio_head = h.n_text_head = 6;
      h.n_audio_layer = h.n_text_layer = 4;
      bytes = gax_whisper::testing::tiny_model(h, noise);
    } else {
      bytes = gax_whisper::testing::hello_world_model();
    }
    std::ofstream(model, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf(
        "model: %s, untrained (set GAX_WHISPER_MODEL for a real one): the RTFs are not a real "
        "model's, the ratio is the runtime's overhead\n",
        tiny ? "whisper tiny's shape with pseudo-random weights" : "the gax_whisper tests' tiny model");
  }

  // The audio, at 16 kHz before timing starts (the bare tool reads nothing else).
  std::vector<float> pcm;
  const fs::path spoken = dir / "spoken.wav";
  const std::string say = "espeak-ng -w '" + spoken.string() + "' '" + kSentence + "' 2>/dev/null";
  if (std::system(say.c_str()) == 0) {
    auto audio = gax_whisper::decode_wav_file(spoken);
    auto at16k = audio ? gax_whisper::resample_to_16k(audio->samples, audio->sample_rate)
                       : std::expected<std::vector<float>, gax_whisper::WhisperError>(std::unexpect);
    if (at16k) pcm = std::move(*at16k);
    std::printf("audio: espeak-ng speaking \"%s\"\n", kSentence);
  }
  if (pcm.empty()) {
    for (int i = 0; i < 16000 * 5; ++i) {
      const double t = i / 16000.0;
      pcm.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))));
    }
    std::printf("audio: a generated 5 s tone (espeak-ng is missing)\n");
  }
  const fs::path wav = dir / "speech16k.wav";
  if (!write_wav16k(wav, pcm)) {
    std::printf("cannot write %s\n", wav.c_str());
    return 1;
  }
  const double seconds = static_cast<double>(pcm.size()) / 16000.0;
  std::printf("%.2f s of audio, %d threads, best of %d\n", seconds, threads, rounds);

  gax_home::MapEnv env({{"WHISPER_N_THREADS", std::to_string(threads)}});
  auto backend = gax_whisper::whisper_cpp_backend();
  const auto ours_run = [&]() -> std::string {
    auto stt = gax_whisper::WhisperStt::load_from_path(*backend, model, "en");
    if (!stt) return "error: " + stt.error().message();
    auto text = stt->transcribe_file(wav, env);
    return text ? *text : "error: " + text.error().message();
  };
  // The runtime's backend sends whisper.cpp's log to its logger from its first load on (the sink is
  // process-wide): both sides then log through it alike, and neither prints.
  (void)ours_run();

  print("whole run (load + transcribe)", interleaved(rounds, ours_run, [&] { return bare_run(model, wav, threads); }),
        seconds);

  // Part of the whole run's difference: the runtime walks the model file's structure before
  // whisper.cpp reads it.
  double check = 1e99;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = gax_whisper::check_model_file(model).has_value();
    check = std::min(check, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) std::printf("the model check fails\n");
  }
  std::printf("  of which the model file check: %.1f ms\n", check * 1e3);

  auto stt = gax_whisper::WhisperStt::load_from_path(*backend, model, "en");
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  whisper_context* bare_ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
  if (!stt || bare_ctx == nullptr) {
    std::printf("model failed to load\n");
    return 1;
  }
  print("transcription (model loaded once)",
        interleaved(
            rounds,
            [&]() -> std::string {
              auto text = stt->transcribe_file(wav, env);
              return text ? *text : "error: " + text.error().message();
            },
            [&] { return bare_run(model, wav, threads, bare_ctx); }),
        seconds);
  whisper_free(bare_ctx);
  fs::remove_all(dir);
  return 0;
}
