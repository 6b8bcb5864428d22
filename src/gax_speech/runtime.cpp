#include "gax_speech/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"
#include "gax_speech/internal/failed.hpp"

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

// A non-blank, valid value of `name`, as set (surrounding blanks kept).
std::optional<std::string> setting(const gax_home::Env& env, const std::string& name) {
  auto v = env.get(name);
  if (!v || !gax_base::is_valid_utf8(*v) || gax_base::trim_white_space(*v).empty()) return std::nullopt;
  return v;
}

// An unnamed file for a child's output stream: the child writes to it at its own pace, so no
// pipe can fill up and stall it, whatever it writes.
int output_file() {
  char name[] = "/tmp/gax-speech-out-XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd >= 0) ::unlink(name);
  return fd;
}

std::string read_back(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return gax_base::utf8_lossy(out);
}

// Owns a running speech child and its charge share while the request waits for it. Dropped
// before the child was reaped (the request was abandoned), it kills the child and hands both to a
// reaper task on the shared runtime, which holds the share until the child has exited.
struct DetachedSpeechProcess {
  std::optional<gax_process::Child> child;
  ChargeShare charge;

  static gax_async::Task<void> reap(gax_process::Child child, ChargeShare charge) {
    (void)co_await child.wait();
    charge.reset();
  }

  ~DetachedSpeechProcess() {
    if (!child) return;
    child->signal_group(SIGKILL);
    gax_async::spawn(reap(std::move(*child), std::move(charge)));
  }
};

// uv is looked up on the PATH of the environment this code was handed.
gax_async::Task<std::expected<gax_process::Output, std::string>> run_uv(gax_services::ProcessSpawner& spawner,
                                                                        const gax_home::Env& env,
                                                                        std::vector<std::string> argv) {
  gax_process::Spec spec;
  spec.argv = std::move(argv);
  if (auto path = env.get("PATH")) spec.env_set["PATH"] = *path;
  auto out = co_await spawner.run(std::move(spec), std::chrono::milliseconds(0), std::chrono::seconds(2));
  co_return out;
}

}  // namespace

SpeechRuntime SpeechRuntime::at(fs::path root) {
  SpeechRuntime r;
  r.python = root / "bin" / "python";
  r.stt_generate = root / "bin" / "mlx_audio.stt.generate";
  r.tts_generate = root / "bin" / "mlx_audio.tts.generate";
  r.root = std::move(root);
  return r;
}

std::expected<fs::path, InferenceError> SpeechRuntime::command_for(std::string_view subcommand) const {
  if (subcommand == "stt.generate") return stt_generate;
  if (subcommand == "tts.generate") return tts_generate;
  return std::unexpected(failed("unknown speech subcommand: " + std::string(subcommand)));
}

fs::path speech_runtime_root(const gax_home::Env& env) {
  if (auto v = setting(env, "GAX_SPEECH_RUNTIME_DIR")) return fs::path(*v);
  auto home = env.get("HOME");
  if (!home) home = env.get("USERPROFILE");
  return fs::path(home.value_or(".")) / ".gax" / "speech-runtime";
}

std::string select_speech_python(const gax_home::Env& env) {
  if (auto v = setting(env, "GAX_SPEECH_PYTHON")) return *v;
  for (const char* name : {"python3.13", "python3.12", "python3.11"})
    if (command_in_path(env, name)) return name;
  return "3.12";
}

std::string speech_runtime_mlx_audio_spec(const gax_home::Env& env) {
  return setting(env, "GAX_SPEECH_RUNTIME_MLX_AUDIO_SPEC").value_or("mlx-audio==0.4.2");
}

std::string speech_runtime_spacy_model_spec(const gax_home::Env& env) {
  return setting(env, "GAX_SPEECH_RUNTIME_SPACY_MODEL_SPEC")
      .value_or(
          "en-core-web-sm @ https://github.com/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/"
          "en_core_web_sm-3.8.0-py3-none-any.whl");
}

bool command_in_path(const gax_home::Env& env, std::string_view name) {
  const auto path = env.get("PATH");
  if (!path) return false;
  std::string_view rest = *path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::error_code ec;
    if (fs::is_regular_file(fs::path(entry.empty() ? "." : std::string(entry)) / std::string(name), ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

fs::path hf_hub_dir(const gax_home::Env& env) {
  if (auto v = setting(env, "HF_HUB_CACHE")) return *v;
  if (auto v = setting(env, "HUGGINGFACE_HUB_CACHE")) return *v;
  if (auto v = setting(env, "HF_HOME")) return fs::path(*v) / "hub";
  if (auto v = setting(env, "XDG_CACHE_HOME")) return fs::path(*v) / "huggingface" / "hub";
  return fs::path(env.get("HOME").value_or(".")) / ".cache" / "huggingface" / "hub";
}

std::expected<void, InferenceError> ensure_parent_dir(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(InferenceError(ie::Io{ec.message()}));
  return {};
}

gax_async::Task<bool> interpreter_healthy(gax_services::ProcessSpawner& spawner, fs::path root) {
  const fs::path python = root / "bin" / "python";
  std::error_code ec;
  if (!fs::exists(python, ec)) co_return false;
  gax_process::Spec spec;
  spec.argv = {python.string(), "-c", ""};
  spec.out = spec.err = gax_process::Spec::Stdio::null;
  auto ran = co_await spawner.run(std::move(spec), std::chrono::milliseconds(0), std::chrono::seconds(2));
  co_return ran && ran->status.success();
}

gax_async::Task<bool> is_ready(gax_services::ProcessSpawner& spawner, SpeechRuntime runtime) {
  const bool healthy = co_await interpreter_healthy(spawner, runtime.root);
  if (!healthy) co_return false;
  std::error_code ec;
  co_return fs::exists(runtime.stt_generate, ec) && fs::exists(runtime.tts_generate, ec);
}

gax_async::Task<std::expected<VenvOutcome, std::string>> ensure_venv(gax_services::ProcessSpawner& spawner,
                                                                     const gax_home::Env& env, fs::path root,
                                                                     std::string interpreter) {
  using R = std::expected<VenvOutcome, std::string>;
  if (!command_in_path(env, "uv"))
    co_return R(std::unexpect,
                "`uv` is required to manage GAX's Python runtimes but was not found on PATH; install uv "
                "(https://docs.astral.sh/uv/)");
  std::error_code ec;
  VenvOutcome outcome = VenvOutcome::created;
  std::vector<std::string> argv = {"uv", "venv", "--python", interpreter};
  if (!fs::exists(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) co_return R(std::unexpect, "could not create " + root.string() + ": " + ec.message());
  } else {
    const bool healthy = co_await interpreter_healthy(spawner, root);
    if (healthy) co_return VenvOutcome::already_healthy;
    outcome = VenvOutcome::rebuilt;
    argv.push_back("--clear");  // the old environment's packages go with its broken interpreter
  }
  argv.push_back(root.string());
  auto ran = co_await run_uv(spawner, env, std::move(argv));
  if (!ran) co_return R(std::unexpect, "`uv venv` failed for " + root.string() + ": " + ran.error());
  if (!ran->status.success())
    co_return R(std::unexpect, "`uv venv` failed for " + root.string() + ": uv exited with " + ran->status.to_string() +
                                   ": " + std::string(gax_base::trim_white_space(gax_base::utf8_lossy(ran->err))));
  co_return outcome;
}

gax_async::Task<std::expected<CommandOutput, InferenceError>> run_mlx_audio_command_with_env(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env, SpeechRuntime runtime, std::string subcommand,
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> extra_env, ChargeShare charge) {
  using R = std::expected<CommandOutput, InferenceError>;
  auto script = runtime.command_for(subcommand);
  if (!script) co_return R(std::unexpect, script.error());
  const int out_fd = output_file(), err_fd = output_file();
  const gax_base::File out_file(out_fd), err_file(err_fd);  // closed on every way out
  if (out_fd < 0 || err_fd < 0) co_return R(std::unexpect, failed(script->string() + ": " + std::strerror(errno)));
  gax_process::Spec spec;
  spec.argv.push_back(script->string());
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env_set["HF_HUB_CACHE"] = hf_hub_dir(env).string();
  for (auto& [k, v] : extra_env) spec.env_set[k] = v;
  spec.in = gax_process::Spec::Stdio::inherit;
  spec.out = spec.err = gax_process::Spec::Stdio::fd;
  spec.out_fd = out_fd;
  spec.err_fd = err_fd;
  auto child = spawner.spawn(spec);
  if (!child) co_return R(std::unexpect, failed(script->string() + ": " + child.error()));
  DetachedSpeechProcess guard{std::move(*child), std::move(charge)};
  const gax_process::ExitStatus status = co_await guard.child->wait();
  // The process has ended: its memory charge ends here, before its output is looked at.
  guard.child.reset();
  guard.charge.reset();
  CommandOutput out{read_back(out_fd), read_back(err_fd)};
  if (!status.success())
    co_return R(std::unexpect,
                failed(script->string() + " exited with " + status.to_string() + ": " + out.stderr_text));
  co_return out;
}

SpeechRuntimeSlot::SpeechRuntimeSlot() : m_(std::make_unique<gax_async::Mutex>()) {}
SpeechRuntimeSlot::~SpeechRuntimeSlot() = default;

gax_async::Task<std::expected<SpeechRuntime, InferenceError>> SpeechRuntimeSlot::ensure(
    gax_services::ProcessSpawner& spawner, const gax_home::Env& env) {
  using R = std::expected<SpeechRuntime, InferenceError>;
  auto guard = co_await m_->lock();  // held throughout, a package installation included
  if (cached_) {
    const bool ready = co_await is_ready(spawner, *cached_);
    if (ready) co_return *cached_;
  }
  const SpeechRuntime runtime = SpeechRuntime::at(speech_runtime_root(env));
  const bool ready_on_disk = co_await is_ready(spawner, runtime);
  if (ready_on_disk) {
    cached_ = runtime;
    co_return runtime;
  }
  auto venv = co_await ensure_venv(spawner, env, runtime.root, select_speech_python(env));
  if (!venv) co_return R(std::unexpect, failed(venv.error()));
  if (*venv == VenvOutcome::rebuilt)
    gax_base::logger(gax_base::log_target::inference)
        ->warn(
            "managed speech runtime had an unusable interpreter; rebuilt it (installed packages were discarded "
            "and are being reinstalled) root={}",
            runtime.root.string());
  std::vector<std::string> install = {"uv",
                                      "pip",
                                      "install",
                                      "--python",
                                      runtime.python.string(),
                                      speech_runtime_mlx_audio_spec(env),
                                      "misaki[en]",
                                      speech_runtime_spacy_model_spec(env)};
  auto installed = co_await run_uv(spawner, env, std::move(install));
  if (!installed) co_return R(std::unexpect, failed("uv: " + installed.error()));
  if (!installed->status.success())
    co_return R(std::unexpect, failed("uv exited with " + installed->status.to_string() + ": " +
                                      gax_base::utf8_lossy(installed->err)));
  const bool ready = co_await is_ready(spawner, runtime);
  if (!ready) co_return R(std::unexpect, failed("managed speech runtime is not ready at " + runtime.root.string()));
  cached_ = runtime;
  co_return runtime;
}

}  // namespace gax_speech

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
