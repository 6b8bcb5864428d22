// Replicated maps merged by rule: last-writer-wins registers and first-claim-wins claims.
// Every operation is a pure function over its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_state::crdt {

struct LwwRegister {
  gax_json::Value value;
  std::uint64_t version = 0;
  std::string replica;
};

struct Claim {
  std::string claimant;
  std::uint64_t version = 0;
  std::string replica;
};

using RegisterMap = std::unordered_map<std::string, LwwRegister>;
using ClaimMap = std::unordered_map<std::string, Claim>;

// Merges are commutative, associative and idempotent: at equal (version, replica) the register
// whose value has the greater canonical text wins, and at equal (version, replica) the claim with
// the smaller claimant wins, whichever side each came from.
RegisterMap merge_maps(const RegisterMap& a, const RegisterMap& b);
RegisterMap merge_many(const std::vector<RegisterMap>& maps);
ClaimMap merge_claims(const ClaimMap& a, const ClaimMap& b);
ClaimMap merge_claims_many(const std::vector<ClaimMap>& maps);

// The register that wins between x and y (x from the left map).
const LwwRegister& pick_register(const LwwRegister& x, const LwwRegister& y);
const Claim& pick_claim(const Claim& x, const Claim& y);

std::unordered_map<std::string, gax_json::Value> materialize(const RegisterMap& registers);
std::unordered_map<std::string, std::string> claim_owners(const ClaimMap& claims);

// One register per key of state, with the key's version (0 when it has none) and the replica id.
RegisterMap export_lww(const std::unordered_map<std::string, gax_json::Value>& state,
                       const std::unordered_map<std::string, std::uint64_t>& versions, const std::string& replica);

}  // namespace gax_state::crdt

GAX_JSON_DECLARE(gax_state::crdt::LwwRegister)
GAX_JSON_DECLARE(gax_state::crdt::Claim)
