#include "gax_state/crdt.hpp"

#include <gtest/gtest.h>

#include <random>

namespace gax_state::crdt {
namespace {

using gax_json::Value;

LwwRegister reg(Value v, std::uint64_t version, std::string replica) {
  return LwwRegister{std::move(v), version, std::move(replica)};
}

TEST(LwwRegisters, RuleTable) {
  struct Case {
    const char* name;
    LwwRegister a, b;
    const char* winner_replica;
    std::uint64_t winner_version;
  };
  const std::vector<Case> cases = {
      {"higher replica at equal version", reg(1, 5, "a"), reg(2, 5, "b"), "b", 5},
      {"higher version", reg(1, 6, "a"), reg(2, 5, "b"), "a", 6},
      {"longer replica id", reg(1, 1, "a"), reg(2, 1, "ab"), "ab", 1},
      {"unsigned versions", reg(1, 1ull << 63, "a"), reg(2, 1, "z"), "a", 1ull << 63},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      RegisterMap x{{"k", swap ? c.b : c.a}}, y{{"k", swap ? c.a : c.b}};
      auto m = merge_maps(x, y);
      EXPECT_EQ(m.at("k").replica, c.winner_replica) << c.name << (swap ? " swapped" : "");
      EXPECT_EQ(m.at("k").version, c.winner_version) << c.name;
    }
  }
}

TEST(LwwRegisters, TieOfVersionAndReplicaIsIndependentOfOrder) {
  RegisterMap x{{"k", reg("left", 3, "r")}}, y{{"k", reg("right", 3, "r")}};
  auto xy = materialize(merge_maps(x, y));
  auto yx = materialize(merge_maps(y, x));
  EXPECT_EQ(gax_json::write(xy.at("k")), gax_json::write(yx.at("k")));
  EXPECT_EQ(xy.at("k").as_string(), "right");  // "\"right\"" > "\"left\"" byte-wise
}

TEST(LwwRegisters, MergeManyConvergesWhateverTheOrder) {
  std::mt19937 rng(7);
  std::vector<RegisterMap> maps;
  for (int m = 0; m < 5; ++m) {
    RegisterMap map;
    for (int k = 0; k < 20; ++k) {
      if (rng() % 3 == 0) continue;
      map.emplace("k" + std::to_string(k),
                  reg(Value(static_cast<std::int64_t>(rng() % 4)), rng() % 3, rng() % 2 ? "a" : "b"));
    }
    maps.push_back(map);
  }
  auto reference = materialize(merge_many(maps));
  for (int round = 0; round < 20; ++round) {
    std::shuffle(maps.begin(), maps.end(), rng);
    auto merged = materialize(merge_many(maps));
    ASSERT_EQ(merged.size(), reference.size());
    for (auto& [k, v] : reference) EXPECT_TRUE(gax_json::equal(merged.at(k), v)) << k;
  }
  EXPECT_TRUE(merge_many({}).empty());
  EXPECT_EQ(merge_many({maps[0]}).size(), maps[0].size());
}

TEST(Claims, FirstClaimWins) {
  ClaimMap a{{"k", Claim{"x", 1, "r"}}}, b{{"k", Claim{"y", 2, "r"}}};
  EXPECT_EQ(claim_owners(merge_claims(a, b)).at("k"), "x");
  EXPECT_EQ(claim_owners(merge_claims(b, a)).at("k"), "x");
  ClaimMap ra{{"k", Claim{"from-a", 4, "a"}}}, rb{{"k", Claim{"from-b", 4, "b"}}};
  EXPECT_EQ(claim_owners(merge_claims(ra, rb)).at("k"), "from-a");
  EXPECT_EQ(claim_owners(merge_claims(rb, ra)).at("k"), "from-a");
  ClaimMap big{{"k", Claim{"late", 1ull << 63, "a"}}}, small{{"k", Claim{"early", 1, "z"}}};
  EXPECT_EQ(claim_owners(merge_claims(big, small)).at("k"), "early");
  ClaimMap t1{{"k", Claim{"p", 1, "r"}}}, t2{{"k", Claim{"q", 1, "r"}}};
  EXPECT_EQ(claim_owners(merge_claims(t1, t2)).at("k"), claim_owners(merge_claims(t2, t1)).at("k"));
  EXPECT_EQ(merge_claims_many({a, b, ClaimMap{{"other", Claim{"o", 9, "r"}}}}).size(), 2u);
}

TEST(ExportLww, VersionsFromTheVersionMap) {
  auto regs = export_lww({{"a", Value(1)}, {"b", Value("x")}}, {{"a", 4}, {"only-version", 2}}, "me");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs.at("a").version, 4u);
  EXPECT_EQ(regs.at("b").version, 0u);
  EXPECT_EQ(regs.at("b").replica, "me");
}

TEST(CrdtJson, FormsAndErrors) {
  EXPECT_EQ(gax_json::to_string(reg(Value(nullptr), 0, "")), R"({"value":null,"version":0,"replica":""})");
  EXPECT_EQ(gax_json::write(gax_json::to_value(Claim{"c", 1, "r"})), R"({"claimant":"c","replica":"r","version":1})");
  auto from_array = gax_json::from_str<LwwRegister>(R"([null,3,"r1"])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->version, 3u);
  EXPECT_TRUE(gax_json::from_str<LwwRegister>(R"({"value":null,"version":0,"replica":"","x":1})").has_value());
  struct Bad {
    const char* json;
    const char* error;
  };
  for (const Bad& b : {Bad{R"({"version":0,"replica":""})", "missing field `value`"},
                       Bad{R"({"value":1,"version":-1,"replica":""})", "invalid value: integer `-1`, expected u64"},
                       Bad{R"([1,2])", "invalid length 2, expected struct LwwRegister with 3 elements"},
                       Bad{R"([1,2,"r",4])", "trailing"}}) {
    auto r = gax_json::from_str<LwwRegister>(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_NE(r.error().message().find(b.error), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(gax_json::from_str<Claim>(R"({"claimant":5,"version":1,"replica":"r"})")
                  .error()
                  .message()
                  .starts_with("invalid type: integer `5`, expected a string"));
}

}  // namespace
}  // namespace gax_state::crdt
