#include <spdlog/spdlog.h>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, gax_base::floor_char_boundary(text, max_bytes)));
}

bool answered(const AgentOutput& o) { return !o.error && !o.answer.empty(); }

namespace detail {

AgentOutput failed_output(std::string name, std::string error, double duration_ms) {
  AgentOutput o;
  o.name = std::move(name);
  o.error = std::move(error);
  o.duration_ms = duration_ms;
  return o;
}

std::string answer_lines(const std::vector<AgentOutput>& outputs, std::size_t max_bytes, std::string_view exclude_name,
                         bool exclude) {
  std::string out;
  bool first = true;
  for (const auto& o : outputs) {
    if (!answered(o)) continue;
    if (exclude && o.name == exclude_name) continue;
    if (!first) out += '\n';
    first = false;
    out += "- ";
    out += o.name;
    out += ": ";
    out += excerpt(o.answer, max_bytes);
  }
  return out;
}

namespace {

constexpr std::string_view kFence = "```";

std::optional<std::string_view> first_block(std::string_view text, std::string_view opening) {
  const std::size_t at = text.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + opening.size();
  const std::size_t close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  return gax_base::trim_white_space(text.substr(start, close - start));
}

std::optional<std::string> balanced_braces(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_json_object(std::string_view text) {
  if (auto b = first_block(text, "```json"); b && !b->empty() && b->front() == '{') return std::string(*b);
  if (auto b = first_block(text, "```\n"); b && !b->empty() && b->front() == '{') return std::string(*b);
  if (auto b = first_block(text, kFence); b && b->find('{') != std::string_view::npos) {
    if (auto inner = balanced_braces(*b)) return inner;
  }
  return balanced_braces(text);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Span::Span(const char* name) : name_(name) { gax_base::logger("gax_multi")->info("{}: enter", name_); }
Span::~Span() { gax_base::logger("gax_multi")->info("{}: exit", name_); }

gax_async::Task<void> register_tools(const std::shared_ptr<Runtime>& rt, const std::vector<std::string>& tools) {
  for (const auto& t : tools) co_await rt->register_tool(t);
}

gax_async::Task<AgentResult> run_fresh(const RunnerRef& runner, const SharedInfra& infra, const AgentSpec& spec,
                                       std::string task, bool with_tools) {
  auto rt = infra.make_runtime();
  if (with_tools) co_await register_tools(rt, spec.tools);
  auto mailbox = std::make_shared<Mailbox>();
  co_return co_await runner->run_in(spec, std::move(task), std::move(rt), std::move(mailbox));
}

}  // namespace detail
}  // namespace gax_multi
