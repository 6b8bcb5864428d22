/*
 * Drives whisper.cpp through its C interface: a loaded model hands out states, and each state runs
 * one transcription at a time and then gives up its text segment by segment. Control goes from
 * load to create_state to full to segment_text, and a std::exception thrown by the model loading,
 * state creation or run calls comes back as an error string. States share ownership of the model,
 * so a context object may go away before them. Error text travels through a thread-local pointer
 * that the log callback fills and the calling method reads after the call returns or throws.
 */
#include "gax_whisper/whisper_cpp.hpp"

#include <whisper.h>
#include "gax_base/log_format.hpp"

#include <climits>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_whisper/model_check.hpp"

namespace gax_whisper {
namespace {

auto engine_log() { return gax_base::logger(gax_base::log_target::whisper); }

// The error lines whisper.cpp logs on this thread while one of its calls runs.
thread_local std::vector<std::string>* t_errors = nullptr;

// Text that is null or only line ends is dropped. The view points into the caller's buffer, but
// collecting a line copies it into a std::string, so it outlives the callback.
void on_log(wsp_ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  switch (level) {
    case WSP_GGML_LOG_LEVEL_ERROR:
      // The pointer is per thread, so an error logged on a thread with no live capture reaches the
      // logger but no failure text.
      if (t_errors) t_errors->emplace_back(line);
      engine_log()->error("[whisper-cpp] {}", line);
      break;
    case WSP_GGML_LOG_LEVEL_WARN: engine_log()->warn("[whisper-cpp] {}", line); break;
    default: engine_log()->debug("[whisper-cpp] {}", line);
  }
}

// Collects the error lines of the calls made while it lives; `text` names what failed when none came.
class ErrorCapture {
 public:
  // Remembers the collector that was active before, so captures can nest; the destructor puts it
  // back. Both must run on the same thread, innermost first.
  ErrorCapture() : outer_(t_errors) { t_errors = &lines_; }
  ~ErrorCapture() { t_errors = outer_; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  // Joins the lines in logged order: "a" and "b" give "a; b".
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
  // Borrowed, null for the outermost capture.
  std::vector<std::string>* outer_;
  std::vector<std::string> lines_;
};

// The callback is global to the process. Threads loading at once wait here until it is set, so
// none of them runs the loader with its errors uncollected.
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
    // Fields not assigned below keep whisper.cpp's defaults for greedy sampling.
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
    if (p.stop.stop_possible()) {
      // Asked between the graph's steps; `p` outlives the run.
      params.abort_callback = [](void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested(); };
      params.abort_callback_user_data = const_cast<std::stop_token*>(&p.stop);
    }
    // whisper.cpp takes the count as an int, so a larger size must be refused before the cast
    // below changes its value.
    if (samples.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("too many samples");
    // Stands outside the try block so that the lines logged before a throw are still there for the
    // handler.
    ErrorCapture errors;
    int rc = 0;
    try {
      rc = whisper_full_with_state(ctx_.get(), state_.get(), params, samples.data(), static_cast<int>(samples.size()));
    } catch (const std::exception& e) {
      return std::unexpected(errors.text(e.what()));
    }
    // With nothing logged, a result of -6 reads "whisper_full returned -6".
    if (rc != 0) return std::unexpected(errors.text("whisper_full returned " + std::to_string(rc)));
    return {};
  }

  int n_segments() const override { return whisper_full_n_segments_from_state(state_.get()); }

  std::expected<std::string, std::string> segment_text(int i) const override {
    // The index is checked here before whisper.cpp uses it: with two segments, 0 and 1 pass and 2
    // gives "no segment 2".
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
  // Declared after ctx_ and so destroyed first: the state is freed while its model is still
  // loaded.
  std::unique_ptr<whisper_state, StateDeleter> state_;
};

class CppContext final : public WhisperContext {
 public:
  // The deleter travels with the shared pointer, so the model is freed by whichever owner goes
  // last, this context or one of its states.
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
    // Must come before the loader runs, or its error lines would not reach the capture below.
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
    return std::make_shared<CppContext>(ctx);
  }
};

}  // namespace

std::shared_ptr<WhisperBackend> whisper_cpp_backend() {
  // The shared pointer lives on the heap and is never deleted, so the backend stays usable while
  // other static objects are destroyed at exit. Callers get copies that share the one backend.
  static const auto& backend = *new auto(std::make_shared<CppBackend>());
  return backend;
}

}  // namespace gax_whisper
