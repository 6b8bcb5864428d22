/*
 * Runs the Codex program once per request and turns its output into text, tool calls and usage.
 * Discovery and the command line are plain functions over an environment or a model spec; the rest
 * is a chain of coroutines. `generate` picks plain or proposal mode and hands over to
 * `generate_request`, which makes a scratch directory and builds the arguments, and that calls
 * `generate_with_program`, which runs the process and has its event stream parsed. Failures of the
 * run are returned as values along this chain, and the scratch directory is removed when the run
 * ends.
 */
#include "gax_codex/codex_cli.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include "gax_base/log_format.hpp"

#include <algorithm>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_base/id.hpp"
#include "gax_base/log.hpp"
#include "gax_base/toml_string.hpp"
#include "gax_base/unicode.hpp"
#include "gax_codex/internal/failed.hpp"
#include "gax_process/path_lookup.hpp"
#include "gax_process/process.hpp"

namespace gax_codex {

namespace error = gax_inference_types::error;
namespace fs = std::filesystem;
using detail::failed;

namespace {

// `codex` has one path element, while `./codex` and `/codex` have two.
bool has_directory_part(const fs::path& p) { return std::distance(p.begin(), p.end()) >= 2; }

}  // namespace

// ---- Discovery ----

fs::path configured_binary(const gax_home::Env& env) {
  auto v = env.get("GAX_CODEX_BIN");
  const fs::path p = v && !v->empty() ? fs::path(*v) : fs::path("codex");
  if (p.is_absolute() || !has_directory_part(p)) return p;
  std::error_code ec;
  // The program is later started in a scratch directory, where a relative path would no longer
  // point at the same file. canonical fails when the file does not exist; the path is then
  // returned as it was given.
  auto canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

bool is_available(const gax_home::Env& env) {
  const fs::path p = configured_binary(env);
  if (p.is_absolute() || has_directory_part(p)) return gax_process::is_executable_file(p);
  const auto path = env.get("PATH");
  return path && gax_process::find_in_path(p.string(), *path).has_value();
}

// ---- Command line ----

std::expected<ModelSpec, InferenceError> parse_model_spec(std::string_view source) {
  const std::string_view trimmed = gax_base::trim_white_space(source);
  if (trimmed.empty()) return std::unexpected(failed("Codex CLI model source has an empty model"));
  static constexpr std::string_view kEfforts[] = {"minimal", "low", "medium", "high", "xhigh", "max"};
  if (auto colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    const std::string_view suffix = trimmed.substr(colon + 1);
    // Only a known effort after the last colon is split off, and case matters: `a:b:max` gives
    // model `a:b` with effort `max`, while `m:HIGH` stays whole as the model name.
    if (std::find(std::begin(kEfforts), std::end(kEfforts), suffix) != std::end(kEfforts)) {
      const std::string_view model = trimmed.substr(0, colon);
      if (gax_base::trim_white_space(model).empty()) {
        return std::unexpected(failed("Codex CLI model source has an empty model before its effort suffix"));
      }
      return ModelSpec{std::string(model), std::string(suffix)};
    }
  }
  return ModelSpec{std::string(trimmed), std::nullopt};
}

std::vector<std::string> build_args(const fs::path& cwd, const ModelSpec& spec, std::uint64_t max_tokens) {
  std::vector<std::string> a = {"exec",
                                "--json",
                                "--ephemeral",
                                "--skip-git-repo-check",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--strict-config",
                                "--sandbox",
                                "read-only",
                                "--cd",
                                cwd.string(),
                                "--model",
                                spec.model};
  for (const char* f : {"shell_tool", "multi_agent", "apps", "plugins", "code_mode_host", "standalone_web_search"}) {
    a.push_back("--disable");
    a.push_back(f);
  }
  a.push_back("--config");
  a.push_back("web_search=\"disabled\"");
  a.push_back("--config");
  // The limit reaches the model only as wording in these instructions; no argument here enforces
  // it.
  a.push_back("developer_instructions=" +
              gax_base::toml_string(fmt::format("You are serving one GAX text-generation request. Return one final "
                                                "answer. Do not use tools, delegate, browse, inspect files, or run "
                                                "commands. Keep the final answer within approximately {} tokens.",
                                                max_tokens)));
  if (spec.effort) {
    a.push_back("--config");
    a.push_back("model_reasoning_effort=" + gax_base::toml_string(*spec.effort));
  }
  // Makes Codex read the prompt from standard input, so it must go with the piped stdin_data of
  // generate_with_program.
  a.push_back("-");
  return a;
}

// ---- Running ----

gax_async::Task<std::expected<CodexCliOutput, InferenceError>> generate_with_program(
    gax_services::ProcessSpawner& processes, fs::path program, std::vector<std::string> args, fs::path cwd,
    std::string prompt, std::chrono::milliseconds timeout, std::optional<std::uint64_t> context_window) {
  gax_process::Spec spec;
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = cwd;
  // The child does not inherit this key even when the parent's environment has it.
  spec.env_remove = {"OPENAI_API_KEY"};
  spec.in = gax_process::Spec::Stdio::pipe;
  spec.stdin_data = std::move(prompt);
  spec.kill_on_drop = true;
  auto ran = co_await processes.run(std::move(spec), timeout, std::chrono::seconds(2));
  if (!ran) {
    co_return std::unexpected(failed(fmt::format(
        "spawn Codex CLI `{}`: {}; install Codex and run `codex login` with ChatGPT", program.string(), ran.error())));
  }
  // Checked before the exit status, since a program stopped at its time limit may also have an
  // unsuccessful status and would then be reported as an ordinary failure.
  if (ran->timed_out) {
    co_return std::unexpected(failed(fmt::format("Codex CLI did not finish within {} seconds",
                                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  }
  if (!ran->status.success()) {
    co_return std::unexpected(failed(
        fmt::format("Codex CLI exited with status {}: {}", ran->status.to_string(), bounded_diagnostic(ran->err))));
  }
  auto out = parse_output(ran->out, context_window);
  if (!out) co_return std::unexpected(out.error());
  for (const auto& notice : out->startup_notices) {
    gax_base::logger(gax_base::log_target::inference_backend_codex_cli)
        ->warn("Codex text-only generation completed with a disabled-capability startup notice diagnostic={}", notice);
  }
  co_return std::move(*out);
}

gax_async::Task<std::expected<CodexCliOutput, InferenceError>> generate_request(
    gax_services::ProcessSpawner& processes, CodexRun run, std::string source, std::string prompt,
    std::optional<std::string> context, std::uint64_t max_tokens, std::optional<std::uint64_t> context_window) {
  auto spec = parse_model_spec(source);
  if (!spec) co_return std::unexpected(spec.error());
  const fs::path base = run.temp_dir.empty() ? fs::temp_directory_path() : run.temp_dir;
  const fs::path scratch = base / ("gax-codex-" + gax_base::uuid_v4());
  std::error_code ec;
  // create_directory returns false without an error when the directory already exists. That is
  // refused too, because a directory this call did not make would be used and then deleted by it.
  if (!fs::create_directory(scratch, ec) || ec) {
    co_return std::unexpected(failed(
        fmt::format("create Codex CLI scratch directory: {}", ec ? ec.message() : std::string("already exists"))));
  }
  // Lives in the coroutine frame across the co_await, so the directory is removed on success, on
  // an error and when a suspended task is destroyed. It is set up only once the directory has been
  // made.
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove{scratch};
  auto args = build_args(scratch, *spec, max_tokens);
  // Context of white space alone is treated as none, so the prompt goes out without the two
  // headings.
  if (context && !gax_base::trim_white_space(*context).empty()) {
    prompt = fmt::format("Context:\n{}\n\nRequest:\n{}", *context, prompt);
  }
  auto out = co_await generate_with_program(processes, run.program, std::move(args), scratch, std::move(prompt),
                                            run.timeout, context_window);
  co_return out;
}

gax_async::Task<std::expected<CodexResult, InferenceError>> generate(
    gax_services::ProcessSpawner& processes, CodexRun run, gax_inference::GenerateRequest request, std::string source,
    std::optional<std::string> context, std::optional<std::uint64_t> context_window) {
  if (request.response_format) {
    co_return std::unexpected(error::ModeNotImplemented{
        "response-format", "codex-cli",
        "the subscription-backed Codex source returns plain text and does not expose provider-enforced schemas"});
  }
  // A message list counts even when it is empty, but an empty tool list does not.
  const bool proposal_mode = request.messages.has_value() || (request.tools && !request.tools->empty());
  std::string prompt = request.prompt;
  std::optional<std::string> passed_context = context;
  if (proposal_mode) {
    auto p = proposal_prompt(request, context);
    if (!p) co_return std::unexpected(p.error());
    prompt = std::move(*p);
    // The proposal prompt already contains the context; passing it on would make generate_request
    // put it in front a second time.
    passed_context.reset();
  }
  // `request` is not moved, because the reply is checked against its tools and tool policy
  // afterwards.
  auto out = co_await generate_request(processes, std::move(run), std::move(source), std::move(prompt),
                                       std::move(passed_context), request.params.max_tokens, context_window);
  if (!out) co_return std::unexpected(out.error());
  if (!proposal_mode) co_return CodexResult{std::move(out->text), {}, out->usage};
  auto parsed = parse_proposals(out->text, request);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return CodexResult{std::move(parsed->text), std::move(parsed->calls), out->usage};
}

}  // namespace gax_codex
