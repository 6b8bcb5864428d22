// The readers of the external agents' output over arbitrary bytes: the input as Claude Code's
// stream-json lines and as Codex's JSON lines (folded line by line, as the runs read them), and as a
// mini-swe-agent trajectory file. Nothing may crash; the counters agree with the recorded calls;
// every result writes JSON that reads back; an event read from a line reads back from its own form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "gax_base/unicode.hpp"
#include "gax_external_agents/protocol.hpp"
#include "gax_external_agents/result.hpp"
#include "gax_json/json.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

namespace ea = gax_external_agents;

void check_result(const ea::runner::InvokeResult& r) {
  check(r.tool_uses.size() >= r.tool_calls || r.tool_calls == UINT32_MAX);
  check(gax_json::from_str<gax_json::Value>(ea::runner::to_json(r)).has_value());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The runs hand the folds text with invalid UTF-8 replaced.
  const std::string text = gax_base::utf8_lossy(raw);
  ea::runner::ClaudeFold claude([](ea::protocol::StreamEvent ev) {
    auto again = ea::protocol::parse_line(ea::protocol::to_json(ev));
    check(again.has_value() && again->has_value() && (*again)->index() == ev.index());
  });
  // Without an emitter the fold takes the fast reader first: it must agree with the exact one.
  ea::runner::ClaudeFold claude_fast;
  // As the runs read them: each line where the line reader holds it, the rest of the text and the
  // padding after it.
  ea::runner::ClaudeFold claude_in_place;
  std::string padded = text;
  padded.append(ea::runner::kLinePadding, '"');
  ea::runner::CodexFold codex([](ea::protocol::StreamEvent ev) { (void)ea::protocol::to_json(ev); });
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    claude.line(line);
    claude_fast.line(line);
    claude_in_place.padded_line(
        std::string_view(padded).substr(static_cast<std::size_t>(line.data() - text.data()), line.size()));
    codex.line(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  check_result(claude.result());
  check(ea::runner::to_json(claude.result()) == ea::runner::to_json(claude_fast.result()));
  check(ea::runner::to_json(claude_in_place.result()) == ea::runner::to_json(claude_fast.result()));
  check_result(codex.finish(0));

  auto traj = ea::runner::parse_mini_trajectory(text, 1);
  if (auto* r = std::get_if<ea::runner::InvokeResult>(&traj)) {
    check(r->tool_calls == r->tool_uses.size() || r->tool_calls == UINT32_MAX);
    check_result(*r);
  } else {
    check(std::get<ea::runner::InvokeError>(traj).kind == ea::runner::InvokeError::Kind::setup);
  }
  return 0;
}
