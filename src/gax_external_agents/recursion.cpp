/*
 * Reads the chain of calling agents from the environment and decides whether one more agent may be
 * started. ancestry and max_chain parse the two variables anew on every call, child_ancestry
 * builds the value for the child, and spawn_block_reason tests for a loop first and for depth
 * second. Ids are compared in trimmed, lower-case form.
 */
#include "gax_external_agents/recursion.hpp"

#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"

namespace gax_external_agents::recursion {

namespace {

std::string normalise(std::string_view entry) { return gax_base::ascii_lower(gax_base::trim_white_space(entry)); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> ancestry(const gax_home::Env& env) {
  std::vector<std::string> chain;
  auto raw = env.get(std::string(kInvokedByVar));
  // An unset or non-UTF-8 variable counts as an empty chain, not as an error.
  if (!raw || !gax_base::is_valid_utf8(*raw)) return chain;
  std::string_view rest = *raw;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest, so the last entry is
    // handled before the break.
    std::string piece = normalise(rest.substr(0, comma));
    if (!piece.empty()) chain.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return chain;
}

std::uint64_t max_chain(const gax_home::Env& env) {
  constexpr std::uint64_t kDefault = 3;
  auto raw = env.get(std::string(kMaxChainVar));
  if (!raw || !gax_base::is_valid_utf8(*raw)) return kDefault;
  std::string_view t = gax_base::trim_white_space(*raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and d = 6; the bound is 1844674407370955160, so the default 3 is
    // returned.
    if (v > (UINT64_MAX - d) / 10) return kDefault;
    v = v * 10 + d;
  }
  return v;
}

std::string child_ancestry(const gax_home::Env& env, std::string_view id) {
  auto chain = ancestry(env);
  chain.push_back(normalise(id));
  return join(chain, ",");
}

std::optional<std::string> spawn_block_reason(const gax_home::Env& env, std::string_view id) {
  const auto chain = ancestry(env);
  const auto limit = max_chain(env);
  const std::string norm = normalise(id);
  const std::string shown = join(chain, " \u2192 ");
  for (const auto& e : chain) {
    // Both sides are normalised, while the message quotes the id as the caller wrote it.
    if (e == norm) {
      return "refusing to spawn `" + std::string(id) + "`: it is already in this invocation chain (" + shown +
             "). Spawning it again would loop GAX and the agent into each other. If this chain is intentional, "
             "clear or edit $" +
             std::string(kInvokedByVar) + ".";
    }
  }
  // The chain does not yet hold the new id: with a limit of 3, two entries still allow a spawn and
  // three do not.
  if (chain.size() >= limit) {
    return "refusing to spawn `" + std::string(id) + "`: invocation chain is already " + std::to_string(chain.size()) +
           " deep (" + shown + "), at the limit of " + std::to_string(limit) + ". Raise $" + std::string(kMaxChainVar) +
           " if this depth is intended.";
  }
  return std::nullopt;
}

}  // namespace gax_external_agents::recursion
