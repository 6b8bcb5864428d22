#include "gax_memory/skill.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "gax_json/record.hpp"
#include "gax_memory/text.hpp"

GAX_JSON_ENUM(gax_memory::SkillStatus, "SkillStatus", (gax_memory::SkillStatus::active, "active"),
              (gax_memory::SkillStatus::provisional, "provisional"))

GAX_JSON_RECORD(gax_memory::StructuredTrigger, "StructuredTrigger",
                gax_json::field("kind", &gax_memory::StructuredTrigger::kind),
                gax_json::field("signature", &gax_memory::StructuredTrigger::signature))

GAX_JSON_RECORD(gax_memory::SkillTrigger, "SkillTrigger",
                gax_json::field("persona", &gax_memory::SkillTrigger::persona).defaulted(),
                gax_json::field("url_pattern", &gax_memory::SkillTrigger::url_pattern).defaulted(),
                gax_json::field("task_keywords", &gax_memory::SkillTrigger::task_keywords).defaulted(),
                gax_json::field("structured", &gax_memory::SkillTrigger::structured))

GAX_JSON_RECORD(gax_memory::SkillStats, "SkillStats",
                gax_json::field("success_count", &gax_memory::SkillStats::success_count),
                gax_json::field("fail_count", &gax_memory::SkillStats::fail_count),
                gax_json::field("degraded", &gax_memory::SkillStats::degraded),
                gax_json::field("broken_for_repair", &gax_memory::SkillStats::broken_for_repair),
                gax_json::field("completion_rate", &gax_memory::SkillStats::completion_rate),
                gax_json::field("complaint_count", &gax_memory::SkillStats::complaint_count),
                gax_json::field("last_used_at", &gax_memory::SkillStats::last_used_at))

GAX_JSON_RECORD(gax_memory::RejectedCandidate, "RejectedCandidate",
                gax_json::field("reason", &gax_memory::RejectedCandidate::reason),
                gax_json::field("description", &gax_memory::RejectedCandidate::description))

GAX_JSON_RECORD(gax_memory::SkillRevision, "SkillRevision",
                gax_json::field("version", &gax_memory::SkillRevision::version),
                gax_json::field("predecessor_version", &gax_memory::SkillRevision::predecessor_version),
                gax_json::field("diagnosis", &gax_memory::SkillRevision::diagnosis),
                gax_json::field("evidence", &gax_memory::SkillRevision::evidence),
                gax_json::field("outcome", &gax_memory::SkillRevision::outcome),
                gax_json::field("rejected", &gax_memory::SkillRevision::rejected)
                    .defaulted()
                    .skip_if(+[](const std::vector<gax_memory::RejectedCandidate>& v) { return v.empty(); }),
                gax_json::field("at", &gax_memory::SkillRevision::at))

GAX_JSON_RECORD(gax_memory::SkillMeta, "SkillMeta", gax_json::field("name", &gax_memory::SkillMeta::name),
                gax_json::field("code", &gax_memory::SkillMeta::code),
                gax_json::field("platform", &gax_memory::SkillMeta::platform),
                gax_json::field("description", &gax_memory::SkillMeta::description),
                gax_json::field("trigger", &gax_memory::SkillMeta::trigger),
                gax_json::field("scope", &gax_memory::SkillMeta::scope).defaulted(),
                gax_json::field("when_to_apply", &gax_memory::SkillMeta::when_to_apply).defaulted(),
                gax_json::field("stats", &gax_memory::SkillMeta::stats).defaulted(),
                gax_json::field("version", &gax_memory::SkillMeta::version).defaulted(),
                gax_json::field("tenant_id", &gax_memory::SkillMeta::tenant_id).write_null(),
                gax_json::field("status", &gax_memory::SkillMeta::status).defaulted(),
                gax_json::field("incumbent", &gax_memory::SkillMeta::incumbent),
                gax_json::field("deployment_tier", &gax_memory::SkillMeta::deployment_tier),
                gax_json::field("revision_history", &gax_memory::SkillMeta::revision_history)
                    .defaulted()
                    .skip_if(+[](const std::vector<gax_memory::SkillRevision>& v) { return v.empty(); }))

// "global", {"global": null} or {"domain": "name"}.
std::expected<gax_memory::SkillScope, gax_json::Error> gax_json::Codec<gax_memory::SkillScope>::read(
    const gax_json::Node& n) {
  static constexpr std::array<std::string_view, 2> kVariants = {"global", "domain"};
  using gax_memory::SkillScope;
  if (n.is_string()) {
    if (n.as_string() == "global") return SkillScope::global();
    if (n.as_string() == "domain")
      return std::unexpected(gax_json::error_after(n, "invalid type: unit variant, expected newtype variant"));
    return std::unexpected(gax_json::unknown_variant(n, n.as_string(), kVariants));
  }
  if (!n.is_object()) return std::unexpected(gax_json::invalid_type(n, "string or map"));
  if (auto e = gax_json::enter(n)) return std::unexpected(std::move(*e));
  if (n.incomplete()) return std::unexpected(n.syntax_error());
  if (n.size() != 1) return std::unexpected(gax_json::invalid_value(n, "map with a single key"));
  const std::string_view variant = n.key(0);
  const gax_json::Node& v = n.value(0);
  if (variant == "global") {
    if (!v.is_null()) return std::unexpected(gax_json::invalid_type(v, "unit variant"));
    return SkillScope::global();
  }
  if (variant == "domain") {
    auto name = gax_json::Codec<std::string>::read(v);
    if (!name) return std::unexpected(gax_json::placed_in(std::move(name.error()), v));
    return SkillScope::of_domain(std::move(*name));
  }
  return std::unexpected(gax_json::unknown_variant(n.key_node(0), variant, kVariants));
}

void gax_json::Codec<gax_memory::SkillScope>::write(gax_json::Writer& w, const gax_memory::SkillScope& v) {
  if (v.is_global()) {
    w.string("global");
    return;
  }
  w.begin_object();
  w.key("domain");
  w.string(*v.domain);
  w.end_object();
}

void gax_json::Codec<gax_memory::SkillScope>::write_members(gax_json::Writer& w, const gax_memory::SkillScope& v) {
  write(w, v);
}

std::string_view gax_json::Codec<gax_memory::SkillScope>::expecting() { return "enum SkillScope"; }

namespace gax_memory {

bool StructuredTrigger::operator==(const StructuredTrigger& o) const {
  return kind == o.kind && gax_json::equal(signature, o.signature);
}

std::string SkillMeta::encode() const { return gax_json::to_string(*this); }

std::optional<SkillMeta> SkillMeta::decode(std::string_view text) {
  auto r = gax_json::from_str<SkillMeta>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<SkillMeta> SkillMeta::from_node(const MemNode& node) {
  if (node.kind != MemKind::Skill && node.kind != MemKind::RetiredSkill) return std::nullopt;
  return decode(node.content);
}

namespace skill_fingerprint_detail {

std::string normalize(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string out;
  for (auto piece : split_white_space(lower)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

namespace {
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + b];  // little endian
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) last |= static_cast<std::uint64_t>(p[full + i]) << (8 * i);
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace skill_fingerprint_detail

std::uint64_t skill_fingerprint(std::string_view name, std::string_view description, std::string_view code) {
  std::string data;
  for (auto part : {name, description, code}) {
    data += skill_fingerprint_detail::normalize(part);
    data += '\xFF';
  }
  return skill_fingerprint_detail::siphash(0, 0, data, 1, 3);
}

}  // namespace gax_memory
