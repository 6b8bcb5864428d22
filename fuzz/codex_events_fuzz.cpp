// The Codex back-end's readers of program output: the JSON Lines event stream and the strict
// proposal envelope. Nothing may crash; an accepted stream has a non-blank answer and usage whose
// parts add up, and accepted proposals have unique, non-blank ids.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_codex/codex_cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto out = gax_codex::parse_output(rest, 100);
    if (out) {
      if (gax_base::trim_white_space(out->text).empty()) std::abort();
      const auto& u = out->usage;
      if (u.prompt_tokens + u.cache_read_input_tokens + u.cache_write_input_tokens + u.completion_tokens !=
          u.total_tokens) {
        std::abort();
      }
    }
    return 0;
  }
  gax_inference::GenerateRequest request;
  request.tools = std::vector<gax_json::Value>{boost::json::parse(R"({"name":"a"})"),
                                               boost::json::parse(R"({"function":{"name":"b"}})")};
  auto proposals = gax_codex::parse_proposals(rest, request);
  if (proposals) {
    std::set<std::string> ids;
    for (const auto& c : proposals->calls) {
      if (!c.id || gax_base::trim_white_space(*c.id).empty() || !ids.insert(*c.id).second) std::abort();
      if (c.name != "a" && c.name != "b") std::abort();
    }
  }
  return 0;
}
