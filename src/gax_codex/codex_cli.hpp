// The Codex command-line program as a pure text generator: found without starting it, run once per
// request in an empty scratch directory with its own tools switched off, its JSON event stream read
// strictly. A request with a conversation or tools becomes a proposal prompt whose reply is a strict
// JSON envelope of the answer and the tool calls it proposes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_home/env.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_services/services.hpp"

namespace gax_codex {

using gax_inference_types::InferenceError;

// ---- Discovery ----

// GAX_CODEX_BIN (unset or empty: "codex"); a relative path with a directory part is made canonical.
std::filesystem::path configured_binary(const gax_home::Env& env);
// Whether the program can be found, without starting it: an executable regular file (links
// followed) at the configured path, or in a non-empty absolute directory of PATH for a bare name.
bool is_available(const gax_home::Env& env);

// ---- Command line ----

struct ModelSpec {
  std::string model;
  std::optional<std::string> effort;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};
std::expected<ModelSpec, InferenceError> parse_model_spec(std::string_view source);
// The command line; texts handed to `--config` are TOML basic strings (gax_base::toml_string).
std::vector<std::string> build_args(const std::filesystem::path& cwd, const ModelSpec& spec, std::uint64_t max_tokens);
std::string bounded_diagnostic(std::string_view bytes);

// ---- Event stream ----

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> context_window;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_write_input_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct CodexCliOutput {
  std::string text;
  std::vector<std::string> startup_notices;
  Usage usage;
};

inline constexpr std::string_view kStartupNotice =
    "Code Mode is unavailable because code-mode host is disabled. Code mode will fail closed; enable "
    "`features.code_mode_host` and install `codex-code-mode-host`.";

std::expected<CodexCliOutput, InferenceError> parse_output(std::string_view stdout_bytes,
                                                           std::optional<std::uint64_t> context_window);

// ---- Proposals ----

std::expected<std::string, InferenceError> proposal_prompt(const gax_inference::GenerateRequest& request,
                                                           const std::optional<std::string>& context);
struct Proposals {
  std::string text;
  std::vector<gax_inference::ToolCall> calls;
};
std::expected<Proposals, InferenceError> parse_proposals(std::string_view reply,
                                                         const gax_inference::GenerateRequest& request);

// ---- Running ----

inline constexpr std::chrono::seconds kRunTimeout{600};

gax_async::Task<std::expected<CodexCliOutput, InferenceError>> generate_with_program(
    gax_services::ProcessSpawner& processes, std::filesystem::path program, std::vector<std::string> args,
    std::filesystem::path cwd, std::string prompt, std::chrono::milliseconds timeout,
    std::optional<std::uint64_t> context_window);

struct CodexRun {
  std::filesystem::path program;
  std::chrono::milliseconds timeout = kRunTimeout;
  std::filesystem::path temp_dir;  // where the scratch directory is made
};

gax_async::Task<std::expected<CodexCliOutput, InferenceError>> generate_request(
    gax_services::ProcessSpawner& processes, CodexRun run, std::string source, std::string prompt,
    std::optional<std::string> context, std::uint64_t max_tokens, std::optional<std::uint64_t> context_window);

struct CodexResult {
  std::string text;
  std::vector<gax_inference::ToolCall> tool_calls;
  Usage usage;
};

gax_async::Task<std::expected<CodexResult, InferenceError>> generate(
    gax_services::ProcessSpawner& processes, CodexRun run, gax_inference::GenerateRequest request, std::string source,
    std::optional<std::string> context, std::optional<std::uint64_t> context_window);

}  // namespace gax_codex
