#include "gax_state/crdt.hpp"

#include "gax_json/record.hpp"

namespace gax_state::crdt {

namespace {

// std::string compares as unsigned bytes with a proper prefix first.
int compare_bytes(const std::string& a, const std::string& b) { return a.compare(b); }

// The canonical text of a value: compact, with object keys sorted at every depth.
std::string canonical_text(const gax_json::Value& v) { return gax_json::write(v); }

}  // namespace

const LwwRegister& pick_register(const LwwRegister& x, const LwwRegister& y) {
  if (x.version != y.version) return x.version > y.version ? x : y;
  int c = compare_bytes(x.replica, y.replica);
  if (c != 0) return c > 0 ? x : y;
  // Same write stamp from two sides: decide by content so the merge does not depend on argument
  // order (replicas converge whichever way they merge).
  return canonical_text(x.value) > canonical_text(y.value) ? x : y;
}

const Claim& pick_claim(const Claim& x, const Claim& y) {
  if (x.version != y.version) return x.version < y.version ? x : y;
  int c = compare_bytes(x.replica, y.replica);
  if (c != 0) return c < 0 ? x : y;
  return compare_bytes(x.claimant, y.claimant) < 0 ? x : y;
}

RegisterMap merge_maps(const RegisterMap& a, const RegisterMap& b) {
  RegisterMap out = a;
  for (const auto& [key, reg] : b) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, reg);
    } else {
      const LwwRegister& win = pick_register(it->second, reg);
      if (&win == &reg) it->second = reg;
    }
  }
  return out;
}

RegisterMap merge_many(const std::vector<RegisterMap>& maps) {
  if (maps.empty()) return {};
  RegisterMap out = maps.front();
  for (std::size_t i = 1; i < maps.size(); ++i) out = merge_maps(out, maps[i]);
  return out;
}

ClaimMap merge_claims(const ClaimMap& a, const ClaimMap& b) {
  ClaimMap out = a;
  for (const auto& [key, claim] : b) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, claim);
    } else {
      const Claim& win = pick_claim(it->second, claim);
      if (&win == &claim) it->second = claim;
    }
  }
  return out;
}

ClaimMap merge_claims_many(const std::vector<ClaimMap>& maps) {
  if (maps.empty()) return {};
  ClaimMap out = maps.front();
  for (std::size_t i = 1; i < maps.size(); ++i) out = merge_claims(out, maps[i]);
  return out;
}

std::unordered_map<std::string, gax_json::Value> materialize(const RegisterMap& registers) {
  std::unordered_map<std::string, gax_json::Value> out;
  out.reserve(registers.size());
  for (const auto& [k, r] : registers) out.emplace(k, r.value);
  return out;
}

std::unordered_map<std::string, std::string> claim_owners(const ClaimMap& claims) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(claims.size());
  for (const auto& [k, c] : claims) out.emplace(k, c.claimant);
  return out;
}

RegisterMap export_lww(const std::unordered_map<std::string, gax_json::Value>& state,
                       const std::unordered_map<std::string, std::uint64_t>& versions, const std::string& replica) {
  RegisterMap out;
  out.reserve(state.size());
  for (const auto& [k, v] : state) {
    auto it = versions.find(k);
    out.emplace(k, LwwRegister{v, it == versions.end() ? 0 : it->second, replica});
  }
  return out;
}

}  // namespace gax_state::crdt

namespace crdt = gax_state::crdt;

GAX_JSON_RECORD(crdt::LwwRegister, "LwwRegister", gax_json::field("value", &crdt::LwwRegister::value),
                gax_json::field("version", &crdt::LwwRegister::version),
                gax_json::field("replica", &crdt::LwwRegister::replica))
GAX_JSON_RECORD(crdt::Claim, "Claim", gax_json::field("claimant", &crdt::Claim::claimant),
                gax_json::field("version", &crdt::Claim::version), gax_json::field("replica", &crdt::Claim::replica))
