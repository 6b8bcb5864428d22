// What each agent is started with: its command line, the MCP configuration file, the task message
// and image attachments, and the isolation resources (an empty Claude Code config directory, an
// isolated Codex home that carries only the user's login).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_external_agents/options.hpp"
#include "gax_external_agents/result.hpp"

namespace gax_home {
class Env;
}

namespace gax_external_agents::runner {

// A temporary file or directory, removed (with its contents) when released.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempPath& operator=(TempPath&& o) noexcept;
  ~TempPath();
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
};

// A fresh directory "<prefix>XXXXXX" in `parent` (mode 0700).
std::expected<TempPath, std::string> make_temp_dir(const std::filesystem::path& parent, std::string_view prefix);

// The endpoint with "gax-mcp-mode=batch" appended as a query parameter.
std::string batch_mcp_url(std::string_view endpoint);

// Nothing without an endpoint; else the written configuration file ("gax-mcp-config-XXXXXX.json",
// 0600) in `mcp_config_dir` (created with its parents) or `default_dir`.
std::expected<std::optional<TempPath>, InvokeError> write_mcp_config(const std::optional<std::string>& endpoint,
                                                                     const std::optional<std::string>& mcp_config_dir,
                                                                     const std::filesystem::path& default_dir);

std::vector<std::string> build_claude_args(const InvokeOptions& o,
                                           const std::optional<std::filesystem::path>& mcp_file);
std::vector<std::string> codex_personal_features_off();
std::vector<std::string> build_codex_args(const InvokeOptions& o, const std::optional<std::string>& mcp_endpoint);
std::vector<std::string> build_gemini_args(const InvokeOptions& o, std::string_view task,
                                           const std::vector<std::string>& staged,
                                           const std::optional<std::string>& staging_dir);
std::vector<std::string> build_mini_swe_agent_args(const InvokeOptions& o, std::string_view task,
                                                   const std::filesystem::path& trajectory,
                                                   std::optional<std::uint64_t> timeout_secs);

inline constexpr std::uint64_t kImageSizeCap = 33554432;
bool image_within_size_cap(const std::filesystem::path& p);
struct ValidatedImage {
  std::string bytes;
  std::string media_type;
};
std::optional<ValidatedImage> read_validated_image(const std::filesystem::path& p);

// The stream-json user message (no newline) and the number of images it carries.
std::pair<std::string, std::uint32_t> build_user_message(std::string_view task,
                                                         const std::vector<ImageAttachment>& attachments);

struct StagedImages {
  std::optional<TempPath> dir;
  std::vector<std::string> paths;
};
StagedImages stage_gemini_images(const std::vector<ImageAttachment>& attachments, const std::filesystem::path& temp);

// Network isolation of Claude Code needs its sandbox program and a login that works without its
// config directory.
std::expected<void, InvokeError> claude_sandbox_available(const gax_home::Env& env);
std::expected<void, InvokeError> claude_isolation_auth(const gax_home::Env& env);

// A temporary Codex home that carries only the user's login (a link to the user's auth.json), or
// none when CODEX_API_KEY serves. Its release hands a login refreshed during the run back to the
// user's file when that file is unchanged, then removes the directory.
class IsolatedCodexHome {
 public:
  static std::expected<IsolatedCodexHome, InvokeError> prepare(const gax_home::Env& env,
                                                               const std::optional<std::filesystem::path>& home,
                                                               const std::filesystem::path& temp);
  IsolatedCodexHome(IsolatedCodexHome&&) noexcept = default;
  IsolatedCodexHome& operator=(IsolatedCodexHome&&) noexcept = default;
  ~IsolatedCodexHome();
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  IsolatedCodexHome() = default;
  TempPath dir_;
  std::optional<std::filesystem::path> user_auth_;
  std::string snapshot_;
};

}  // namespace gax_external_agents::runner
