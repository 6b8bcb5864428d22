// The local server runtime: where the managed runtime lives, how an existing `vllm-mlx` is found
// and judged by its package version, the private Python environments `uv` makes, provisioning
// (only when asked, a pinned version with hashes, under a per-root lock), and the health probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_home/env.hpp"
#include "gax_local/errors.hpp"

namespace gax_services {
class ProcessSpawner;
}
namespace gax_http {
class Client;
}

namespace gax_local {

// The first PATH entry holding an executable regular file of that name. Empty and relative
// entries are skipped: a lookup never depends on the working directory.
std::optional<std::filesystem::path> which(std::string_view name, const gax_home::Env& env);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
  bool usable() const { return major >= 1 || minor >= 3; }
};
// The leading digits of one dot-separated part; 0 for none or overflow.
std::uint64_t parse_semver_part(std::string_view part);
// "1" -> 1.0.0, "0.3.1rc1" -> 0.3.1; none when the major part is not a number.
std::optional<Version> parse_version_text(std::string_view text);

// HOME/.gax/visual-runtime; none without HOME.
std::optional<std::filesystem::path> managed_root(const gax_home::Env& env);
std::optional<std::filesystem::path> managed_server_bin(const gax_home::Env& env);
std::filesystem::path interpreter(const std::filesystem::path& root);

struct RuntimeContext {
  const gax_home::Env* env = nullptr;
  gax_services::ProcessSpawner* processes = nullptr;
  std::chrono::milliseconds child_limit{std::chrono::minutes(10)};  // each child run
  std::chrono::milliseconds lock_limit{std::chrono::minutes(30)};   // the provisioning lock
  std::function<bool()> stop;
};

// The package version of a `vllm-mlx` script, by running its shebang interpreter.
gax_async::Task<std::optional<Version>> probe_version(RuntimeContext ctx, std::filesystem::path executable);
// GAX_VLLM_MLX_BIN when it names a file, else the best usable candidate of PATH and the well-known
// directories (a later one of an equal version wins).
gax_async::Task<std::optional<std::filesystem::path>> resolve_existing(RuntimeContext ctx);

enum class VenvOutcome : std::uint8_t { Created, Reused, Rebuilt };
gax_async::Task<bool> interpreter_healthy(RuntimeContext ctx, std::filesystem::path root);
// Text of the failure: "`uv` is required ...", "could not create {}: {}", "`uv venv` failed for {}: {}".
gax_async::Task<std::expected<VenvOutcome, LocalError>> ensure_venv(RuntimeContext ctx, std::filesystem::path root,
                                                                    std::string python);

// What provisioning may install: nothing unless allowed, and then exactly this pinned version,
// checked against these hashes.
struct ProvisionPolicy {
  bool allowed = false;
  std::string pinned_version;              // "0.3.2"
  std::vector<std::string> sha256_hashes;  // of the allowed distribution files
};
inline constexpr std::string_view kUvInstallDocs = "https://docs.astral.sh/uv/getting-started/installation/";

// An existing usable executable, or one installed into the managed root. Errors are the display
// texts of the runtime errors.
gax_async::Task<std::expected<std::filesystem::path, LocalError>> provision(RuntimeContext ctx, ProvisionPolicy policy);

// GET /health over plain http within `timeout`: a 2xx status line.
gax_async::Task<bool> health_ok(std::shared_ptr<gax_http::Client> http, std::string endpoint,
                                std::chrono::milliseconds timeout);

}  // namespace gax_local
