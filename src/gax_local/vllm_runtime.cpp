#include "gax_local/vllm_runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "gax_async/runtime.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_local/readers.hpp"
#include "gax_process/path_lookup.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionProgram = "import importlib.metadata as m; print(m.version('vllm-mlx'))";

std::vector<fs::path> path_entries(const gax_home::Env& env) {
  return gax_process::path_dirs(env.get("PATH").value_or(""));
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

gax_async::Task<std::expected<gax_process::Output, std::string>> run_child(const RuntimeContext& ctx,
                                                                           std::vector<std::string> argv) {
  gax_process::Spec spec;
  spec.argv = std::move(argv);
  spec.output_limit = 1 << 20;
  auto out = co_await ctx.processes->run(std::move(spec), ctx.child_limit, std::chrono::seconds(2));
  co_return out;
}

std::string trimmed_lossy(std::string_view s) { return std::string(gax_base::trim_white_space(s)); }

}  // namespace

std::optional<fs::path> which(std::string_view name, const gax_home::Env& env) {
  return gax_process::find_in_path(name, env.get("PATH").value_or(""));
}

std::uint64_t parse_semver_part(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  return parse_count(part.substr(0, n)).value_or(0);
}

std::optional<Version> parse_version_text(std::string_view text) {
  text = gax_base::trim_white_space(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto major = parse_count(gax_base::trim_white_space(parts[0]));
  if (!major) return std::nullopt;
  return Version{*major, parse_semver_part(parts.size() > 1 ? parts[1] : "0"),
                 parse_semver_part(parts.size() > 2 ? parts[2] : "0")};
}

std::optional<fs::path> managed_root(const gax_home::Env& env) {
  auto home = env.get("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".gax" / "visual-runtime";
}

std::optional<fs::path> managed_server_bin(const gax_home::Env& env) {
  auto root = managed_root(env);
  if (!root) return std::nullopt;
  return *root / "bin" / "vllm-mlx";
}

fs::path interpreter(const fs::path& root) { return root / "bin" / "python"; }

gax_async::Task<std::optional<Version>> probe_version(RuntimeContext ctx, fs::path executable) {
  std::ifstream in(executable, std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first)) co_return std::nullopt;
  if (first.ends_with('\r')) first.pop_back();
  if (first.size() < 2 || !first.starts_with("#!")) co_return std::nullopt;
  const auto interp = trimmed_lossy(std::string_view(first).substr(2));
  if (interp.empty()) co_return std::nullopt;
  std::vector<std::string> argv{interp, std::string("-c"), std::string(kVersionProgram)};
  auto out = co_await run_child(ctx, std::move(argv));
  if (!out || !out->status.success() || out->timed_out) co_return std::nullopt;
  co_return parse_version_text(out->out);
}

gax_async::Task<std::optional<fs::path>> resolve_existing(RuntimeContext ctx) {
  const auto& env = *ctx.env;
  if (auto bin = env.get("GAX_VLLM_MLX_BIN"); bin && !bin->empty()) {
    struct stat st {};
    if (::stat(bin->c_str(), &st) == 0 && S_ISREG(st.st_mode)) co_return canonical_or_self(*bin);
  }
  std::vector<fs::path> dirs = path_entries(env);
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    dirs.push_back(fs::path(*home) / ".local" / "bin");
    dirs.push_back(fs::path(*home) / ".local" / "share" / "uv" / "tools" / "vllm-mlx" / "bin");
    dirs.push_back(fs::path(*home) / ".gax" / "visual-runtime" / "bin");
  }
  std::vector<fs::path> unique_dirs;
  for (auto& d : dirs)
    if (std::find(unique_dirs.begin(), unique_dirs.end(), d) == unique_dirs.end()) unique_dirs.push_back(d);
  std::set<fs::path> seen;
  std::optional<std::pair<Version, fs::path>> best;
  for (const auto& dir : unique_dirs) {
    const auto exe = dir / "vllm-mlx";
    if (!gax_process::is_executable_file(exe)) continue;
    const auto canon = canonical_or_self(exe);
    if (!seen.insert(canon).second) continue;
    auto version = co_await probe_version(ctx, canon);
    if (!version || !version->usable()) continue;
    if (!best || !(*version < best->first)) best = std::pair(*version, canon);
  }
  if (!best) co_return std::nullopt;
  co_return best->second;
}

gax_async::Task<bool> interpreter_healthy(RuntimeContext ctx, fs::path root) {
  const auto interp = interpreter(root);
  struct stat st {};
  if (::stat(interp.c_str(), &st) != 0) co_return false;
  std::vector<std::string> argv{interp.string(), std::string("-c"), std::string()};
  auto out = co_await run_child(ctx, std::move(argv));
  co_return out && out->status.success() && !out->timed_out;
}

namespace {

gax_async::Task<std::expected<void, LocalError>> create_venv(RuntimeContext ctx, fs::path uv, fs::path root,
                                                             std::string python) {
  std::vector<std::string> argv{uv.string(), "venv", "--clear", "--python", python, root.string()};
  auto out = co_await run_child(ctx, std::move(argv));
  if (!out)
    co_return std::unexpected(LocalError::runtime("`uv venv` failed for " + root.string() + ": " + out.error()));
  if (!out->status.success())
    co_return std::unexpected(LocalError::runtime("`uv venv` failed for " + root.string() + ": uv exited with " +
                                                  out->status.to_string() + ": " + trimmed_lossy(out->err)));
  co_return std::expected<void, LocalError>{};
}

std::string uv_missing_for_venv() {
  return "`uv` is required to manage GAX's Python runtimes but was not found on PATH; install uv (" +
         std::string(kUvInstallDocs) + ")";
}

}  // namespace

gax_async::Task<std::expected<VenvOutcome, LocalError>> ensure_venv(RuntimeContext ctx, fs::path root,
                                                                    std::string python) {
  auto uv = which("uv", *ctx.env);
  if (!uv) co_return std::unexpected(LocalError::runtime(uv_missing_for_venv()));
  std::error_code ec;
  if (fs::exists(root, ec)) {
    const bool healthy = co_await interpreter_healthy(ctx, root);
    if (healthy) co_return VenvOutcome::Reused;
    auto made = co_await create_venv(ctx, *uv, root, python);
    if (!made) co_return std::unexpected(made.error());
    co_return VenvOutcome::Rebuilt;
  }
  fs::create_directories(root, ec);
  if (ec) co_return std::unexpected(LocalError::runtime("could not create " + root.string() + ": " + ec.message()));
  auto made = co_await create_venv(ctx, *uv, root, python);
  if (!made) co_return std::unexpected(made.error());
  co_return VenvOutcome::Created;
}

gax_async::Task<std::expected<fs::path, LocalError>> provision(RuntimeContext ctx, ProvisionPolicy policy) {
  auto existing = co_await resolve_existing(ctx);
  if (existing) co_return *existing;
  if (!policy.allowed || policy.pinned_version.empty() || policy.sha256_hashes.empty())
    co_return std::unexpected(LocalError::runtime(
        "vllm-mlx was not found and installing it was not requested; install vllm-mlx or set GAX_VLLM_MLX_BIN"));
  auto uv = which("uv", *ctx.env);
  if (!uv)
    co_return std::unexpected(LocalError::runtime(
        "`uv` is required to provision the vllm-mlx runtime but was not found on PATH; install uv (" +
        std::string(kUvInstallDocs) + ") or `pip install vllm-mlx` yourself"));
  auto root = managed_root(*ctx.env);
  if (!root)
    co_return std::unexpected(
        LocalError::runtime(std::string("provisioning step `resolve-home` failed: HOME is not set")));
  std::error_code ec;
  fs::create_directories(root->parent_path(), ec);
  // One provisioning per managed root at a time, across processes.
  const auto lock_path = root->parent_path() / ".visual-runtime.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    co_return std::unexpected(
        LocalError::runtime("provisioning step `lock` failed: " + std::string(std::strerror(errno))));
  const gax_base::File closer(lock_fd);
  // The wait for the job keeps `closer` (and so the descriptor) until the job has returned; a
  // cancelled wait ends the lock wait at its next try, as the caller's stop does.
  auto lock_job = [fd = lock_fd, limit = ctx.lock_limit, stop = ctx.stop,
                   path = lock_path.string()](std::stop_token cancelled) {
    auto either = [stop, cancelled] { return cancelled.stop_requested() || (stop && stop()); };
    return gax_base::lock_file(fd, LOCK_EX, gax_base::LockWait{limit, either}, path);
  };
  auto locked = co_await gax_async::spawn_blocking(std::move(lock_job));
  if (!locked)
    co_return std::unexpected(LocalError::runtime("provisioning step `lock` failed: " + locked.error().message()));
  // Another process may have finished the install while this one waited.
  auto after_wait = co_await resolve_existing(ctx);
  if (after_wait) co_return *after_wait;

  auto venv = co_await ensure_venv(ctx, *root, "python3");
  if (!venv)
    co_return std::unexpected(LocalError::runtime("provisioning step `venv` failed: " + venv.error().message()));
  if (*venv == VenvOutcome::Rebuilt)
    gax_base::logger(gax_base::log_target::inference)
        ->warn(
            "managed Python runtime had an unusable interpreter; rebuilt it (installed packages were discarded and "
            "are being reinstalled) root={}",
            root->string());
  // A requirements file pinning the version to the allowed hashes: uv refuses anything else.
  const auto req = *root / "gax-requirements.txt";
  {
    std::ofstream out(req, std::ios::binary | std::ios::trunc);
    out << "vllm-mlx==" << policy.pinned_version;
    for (const auto& h : policy.sha256_hashes) out << " \\\n    --hash=sha256:" << h;
    out << "\n";
    if (!out)
      co_return std::unexpected(
          LocalError::runtime("provisioning step `pip-install` failed: cannot write " + req.string()));
  }
  std::vector<std::string> argv{uv->string(),       "pip", "install",   "--python", interpreter(*root).string(),
                                "--require-hashes", "-r",  req.string()};
  auto out = co_await run_child(ctx, std::move(argv));
  if (!out) co_return std::unexpected(LocalError::runtime("provisioning step `pip-install` failed: " + out.error()));
  if (!out->status.success())
    co_return std::unexpected(LocalError::runtime("provisioning step `pip-install` failed: uv exited with " +
                                                  out->status.to_string() + ": " + trimmed_lossy(out->err)));
  const auto bin = *root / "bin" / "vllm-mlx";
  struct stat st {};
  if (::stat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) co_return bin;
  auto found = co_await resolve_existing(ctx);
  if (found) co_return *found;
  co_return std::unexpected(LocalError::runtime("vllm-mlx still not found after provisioning into " + root->string()));
}

gax_async::Task<bool> health_ok(std::shared_ptr<gax_http::Client> http, std::string endpoint,
                                std::chrono::milliseconds timeout) {
  auto url = gax_http::parse_url(endpoint);
  if (!url || url->scheme != "http" || url->host.empty()) co_return false;
  gax_http::Request req;
  req.url = "http://" + (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" +
            std::to_string(url->port) + "/health";
  req.timeout = timeout;
  req.max_body = 1024;
  req.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::stop; };
  auto reply = co_await http->send(std::move(req));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

}  // namespace gax_local

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
