#include "gax_whisper/whisper_cpp.hpp"

#include <spdlog/spdlog.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"

namespace gax_whisper {
namespace {

auto log() { return gax_base::logger(gax_base::log_target::whisper); }

// The error lines whisper.cpp logs on this thread while one of its calls runs.
thread_local std::vector<std::string>* t_errors = nullptr;

void on_log(wsp_ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  switch (level) {
    case WSP_GGML_LOG_LEVEL_ERROR:
      if (t_errors) t_errors->emplace_back(line);
      log()->error("[whisper-cpp] {}", line);
      break;
    case WSP_GGML_LOG_LEVEL_WARN:
      if (t_errors && line.find("no tensors loaded") != std::string_view::npos) t_errors->emplace_back(line);
      log()->warn("[whisper-cpp] {}", line);
      break;
    default:
      log()->debug("[whisper-cpp] {}", line);
  }
}

// Collects the error lines of the calls made while it lives; `text` names what failed when none came.
class ErrorCapture {
 public:
  ErrorCapture() : outer_(t_errors) { t_errors = &lines_; }
  ~ErrorCapture() { t_errors = outer_; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  bool empty() const { return lines_.empty(); }
  std::string text(std::string fallback) const {
    if (lines_.empty()) return fallback;
    std::string out;
    for (const auto& l : lines_) {
      if (!out.empty()) out += "; ";
      out += l;
    }
    return out;
  }

 private:
  std::vector<std::string>* outer_;
  std::vector<std::string> lines_;
};

void install_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_log, nullptr); });
}

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

class CppState final : public WhisperState {
 public:
  CppState(std::shared_ptr<whisper_context> ctx, whisper_state* state) : ctx_(std::move(ctx)), state_(state) {}

  std::expected<void, std::string> full(const FullParams& p, std::span<const float> samples) override {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = p.best_of;
    // whisper.cpp detects the language for null, "" and "auto".
    params.language = p.language.empty() ? nullptr : p.language.c_str();
    params.no_context = p.no_context;
    params.print_special = p.print_special;
    params.print_progress = p.print_progress;
    params.print_realtime = p.print_realtime;
    params.print_timestamps = p.print_timestamps;
    params.suppress_nst = p.suppress_non_speech_tokens;
    params.no_speech_thold = p.no_speech_threshold;
    params.n_threads = p.n_threads;
    if (samples.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("too many samples");
    ErrorCapture errors;
    int rc = 0;
    try {
      rc = whisper_full_with_state(ctx_.get(), state_.get(), params, samples.data(), static_cast<int>(samples.size()));
    } catch (const std::exception& e) {
      return std::unexpected(errors.text(e.what()));
    }
    if (rc != 0) return std::unexpected(errors.text("whisper_full returned " + std::to_string(rc)));
    return {};
  }

  int n_segments() const override { return whisper_full_n_segments_from_state(state_.get()); }

  std::expected<std::string, std::string> segment_text(int i) const override {
    if (i < 0 || i >= n_segments()) return std::unexpected("no segment " + std::to_string(i));
    const char* text = whisper_full_get_segment_text_from_state(state_.get(), i);
    if (text == nullptr) return std::unexpected("segment " + std::to_string(i) + " has no text");
    std::string s(text);
    // Tokens are bytes: a segment may end inside a character, which no caller can carry on.
    if (!gax_base::is_valid_utf8(s)) return std::unexpected("segment " + std::to_string(i) + " is not valid UTF-8");
    return s;
  }

 private:
  std::shared_ptr<whisper_context> ctx_;  // the state's model; kept loaded while the state lives
  std::unique_ptr<whisper_state, StateDeleter> state_;
};

class CppContext final : public WhisperContext {
 public:
  explicit CppContext(whisper_context* ctx) : ctx_(ctx, ContextDeleter{}) {}

  std::expected<std::unique_ptr<WhisperState>, std::string> create_state() override {
    ErrorCapture errors;
    whisper_state* state = nullptr;
    try {
      state = whisper_init_state(ctx_.get());
    } catch (const std::exception& e) {
      return std::unexpected(errors.text(e.what()));
    }
    if (state == nullptr) return std::unexpected(errors.text("whisper_init_state failed"));
    return std::make_unique<CppState>(ctx_, state);
  }

 private:
  std::shared_ptr<whisper_context> ctx_;
};

class CppBackend final : public WhisperBackend {
 public:
  std::expected<std::shared_ptr<WhisperContext>, std::string> load(const std::filesystem::path& model,
                                                                    const ContextParams& p) override {
    install_log();
    if (auto ok = check_model_file(model); !ok) return std::unexpected(ok.error());
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = p.use_gpu;
    params.flash_attn = p.flash_attn;
    params.gpu_device = p.gpu_device;
    params.dtw_token_timestamps = p.dtw_token_timestamps;
    params.dtw_mem_size = p.dtw_mem_size;
    ErrorCapture errors;
    whisper_context* ctx = nullptr;
    try {
      // The context alone: each transcription makes a state of its own, so one model serves many threads.
      ctx = whisper_init_from_file_with_params_no_state(model.c_str(), params);
    } catch (const std::exception& e) {
      // The loader sizes its buffers from the file: a damaged one can ask for more than there is.
      return std::unexpected(errors.text(std::string("loading ") + model.string() + ": " + e.what()));
    }
    if (ctx == nullptr) return std::unexpected(errors.text("failed to load " + model.string()));
    // A file cut off after its vocabulary loads as an "empty model" of uninitialised weights, a test
    // hook of whisper.cpp's; here it is a damaged download, and transcribing with it would be noise.
    if (!errors.empty()) {
      whisper_free(ctx);
      return std::unexpected(model.string() + " holds no weights");
    }
    return std::make_shared<CppContext>(ctx);
  }
};

}  // namespace

std::expected<void, std::string> check_model_bytes(std::istream& in, std::uint64_t size, const std::string& name) {
  std::uint64_t at = 0;
  auto read_i32 = [&](std::int32_t& v) {
    in.read(reinterpret_cast<char*>(&v), 4);
    if (in.gcount() != 4) return false;
    at += 4;
    return true;
  };
  auto skip = [&](std::uint64_t n) {
    if (n > size - at) return false;
    in.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    at += n;
    return static_cast<bool>(in);
  };
  // magic, 11 hyper-parameters, then the mel filter bank's two sizes; all little-endian int32.
  std::array<std::int32_t, 14> v{};
  std::int32_t magic = 0;
  if (!read_i32(magic) || static_cast<std::uint32_t>(magic) != WSP_GGML_FILE_MAGIC)
    return std::unexpected(name + " is not a ggml whisper model (bad magic)");
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!read_i32(v[i])) return std::unexpected(name + " ends inside its header");
  static constexpr std::array<const char*, 13> kNames{"n_vocab",      "n_audio_ctx",  "n_audio_state", "n_audio_head",
                                                      "n_audio_layer", "n_text_ctx",   "n_text_state",  "n_text_head",
                                                      "n_text_layer",  "n_mels",       "ftype",         "filter n_mel",
                                                      "filter n_fft"};
  auto implausible = [&](std::size_t i) {
    return std::unexpected(name + " has an implausible header (" + kNames[i - 1] + " = " + std::to_string(v[i]) + ")");
  };
  for (std::size_t i = 1; i <= 13; ++i) {
    if (i == 11) continue;
    // Every size of a real model is far below these; zero or negative ones divide or wrap.
    const std::int32_t limit = i == 1 ? (1 << 20) : i == 12 ? 1024 : i == 13 ? (1 << 14) : (1 << 16);
    if (v[i] <= 0 || v[i] > limit) return implausible(i);
  }
  if (v[3] != v[7]) return implausible(7);  // the encoder and decoder widths must agree
  const std::int32_t ftype = v[11] % WSP_GGML_QNT_VERSION_FACTOR;
  // The weight types whisper model files are written in (f32, f16 and the classic quantisations).
  static constexpr std::array<std::int32_t, 7> kFtypes{WSP_GGML_FTYPE_ALL_F32,    WSP_GGML_FTYPE_MOSTLY_F16,
                                                       WSP_GGML_FTYPE_MOSTLY_Q4_0, WSP_GGML_FTYPE_MOSTLY_Q4_1,
                                                       WSP_GGML_FTYPE_MOSTLY_Q5_0, WSP_GGML_FTYPE_MOSTLY_Q5_1,
                                                       WSP_GGML_FTYPE_MOSTLY_Q8_0};
  if (v[11] < 0 || std::find(kFtypes.begin(), kFtypes.end(), ftype) == kFtypes.end())
    return std::unexpected(name + " has an unknown weight type " + std::to_string(v[11]));
  if (!skip(static_cast<std::uint64_t>(v[12]) * static_cast<std::uint64_t>(v[13]) * sizeof(float)))
    return std::unexpected(name + " ends inside its mel filters");

  std::int32_t words = 0;
  if (!read_i32(words)) return std::unexpected(name + " ends before its vocabulary");
  if (words < 0 || words > v[1]) return std::unexpected(name + " lists " + std::to_string(words) + " tokens");
  for (std::int32_t i = 0; i < words; ++i) {
    std::int32_t len = 0;
    if (!read_i32(len) || len < 0 || len > 4096 || !skip(static_cast<std::uint64_t>(len)))
      return std::unexpected(name + " has a damaged token " + std::to_string(i));
  }

  // The tensors, to the end of the file: each record's shape, name and type must describe data
  // that is there.
  for (int index = 0; at < size; ++index) {
    auto damaged = [&](const std::string& why) {
      return std::unexpected(name + " has a damaged tensor " + std::to_string(index) + " (" + why + ")");
    };
    std::int32_t n_dims = 0, length = 0, ttype = 0;
    if (!read_i32(n_dims) || !read_i32(length) || !read_i32(ttype)) return damaged("cut short");
    if (n_dims < 0 || n_dims > 4) return damaged(std::to_string(n_dims) + " dimensions");
    if (length <= 0 || length > 256) return damaged("name of " + std::to_string(length) + " bytes");
    if (ttype < 0 || ttype >= WSP_GGML_TYPE_COUNT || wsp_ggml_blck_size(static_cast<wsp_ggml_type>(ttype)) <= 0)
      return damaged("type " + std::to_string(ttype));
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!read_i32(ne)) return damaged("cut short");
      if (ne <= 0) return damaged("extent " + std::to_string(ne));
      elements *= static_cast<std::uint64_t>(ne);
      // whisper.cpp counts elements in 32 bits.
      if (elements > static_cast<std::uint64_t>(INT32_MAX)) return damaged("too many elements");
    }
    const auto type = static_cast<wsp_ggml_type>(ttype);
    const auto block = static_cast<std::uint64_t>(wsp_ggml_blck_size(type));
    const std::uint64_t bytes = elements * wsp_ggml_type_size(type) / block;
    if (!skip(static_cast<std::uint64_t>(length)) || !skip(bytes)) return damaged("cut short");
  }
  return {};
}

std::expected<void, std::string> check_model_file(const std::filesystem::path& model) {
  const std::string name = model.string();
  std::ifstream in(model, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + name + ": " + std::strerror(errno));
  std::error_code ec;
  const auto size = std::filesystem::file_size(model, ec);
  if (ec) return std::unexpected("cannot read " + name + ": " + ec.message());
  return check_model_bytes(in, size, name);
}

std::shared_ptr<WhisperBackend> whisper_cpp_backend() {
  static const auto backend = std::make_shared<CppBackend>();
  return backend;
}

}  // namespace gax_whisper
