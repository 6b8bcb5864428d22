#include "gax_engine/executor/idempotency.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/json/serialize.hpp>

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_engine::executor {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace idempotency_cases {

using gax_ir::Action;
using gax_ir::ActionType;
using gax_json::Value;

Action action(ActionType type, std::optional<std::string> tool, gax_ir::ValueMap params, std::string id = "a1") {
  Action a;
  a.id = std::move(id);
  a.type = type;
  a.tool = std::move(tool);
  a.parameters = std::move(params);
  return a;
}

TEST(IdempotencyKey, KeepsThePlainFormForPlainNames) {
  struct Case {
    const char* name;
    Action action;
    std::optional<std::string> tenant;
    const char* key;
  };
  const Case cases[] = {
      {"tool call, no scope", action(ActionType::tool_call, "fs.write", {{"path", "notes"}, {"content", "x"}}),
       std::nullopt, R"(:"tool_call":fs.write:{"content":"x","path":"notes"})"},
      {"state write without tool", action(ActionType::state_write, std::nullopt, {{"value", 1}, {"key", "k"}}),
       std::nullopt, R"(:"state_write"::{"key":"k","value":1})"},
      {"tenant first", action(ActionType::state_read, std::nullopt, {{"key", "k"}}), "acme",
       R"(acme:"state_read"::{"key":"k"})"},
      {"nested keys sorted, no parameters", action(ActionType::assertion, "t", {}), std::nullopt,
       R"(:"assertion":t:{})"},
      {"nested objects sorted",
       action(ActionType::tool_call, "t", {{"o", Value(gax_json::Object{{"b", 1}, {"a", 2}})}}), std::nullopt,
       R"(:"tool_call":t:{"o":{"a":2,"b":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(idempotency_key_for_tenant(c.action, c.tenant), c.key) << c.name;
}

TEST(IdempotencyKey, TakesTheTenantOfTheScope) {
  const Action a = action(ActionType::state_read, std::nullopt, {{"key", "k"}});
  EXPECT_EQ(idempotency_key(a, std::nullopt), R"(:"state_read"::{"key":"k"})");
  EXPECT_EQ(idempotency_key(a, RuntimeScope{"caller", std::nullopt, {}}), R"(:"state_read"::{"key":"k"})");
  EXPECT_EQ(idempotency_key(a, RuntimeScope{std::nullopt, "t1", {}}), R"(t1:"state_read"::{"key":"k"})");
}

TEST(IdempotencyKey, IgnoresActionIdAndParameterOrder) {
  const Action a = action(ActionType::tool_call, "t", {{"a", 1}, {"b", 2}}, "first");
  const Action b = action(ActionType::tool_call, "t", {{"b", 2}, {"a", 1}}, "second");
  EXPECT_EQ(idempotency_key_for_tenant(a, std::nullopt), idempotency_key_for_tenant(b, std::nullopt));
}

TEST(IdempotencyKey, EveryPartChangesTheKey) {
  const Action base = action(ActionType::tool_call, "t", {{"a", 1}});
  std::set<std::string> keys = {
      idempotency_key_for_tenant(base, std::nullopt),
      idempotency_key_for_tenant(base, "x"),
      idempotency_key_for_tenant(action(ActionType::state_write, "t", {{"a", 1}}), std::nullopt),
      idempotency_key_for_tenant(action(ActionType::tool_call, "u", {{"a", 1}}), std::nullopt),
      idempotency_key_for_tenant(action(ActionType::tool_call, "t", {{"a", 2}}), std::nullopt),
      idempotency_key_for_tenant(action(ActionType::tool_call, std::nullopt, {{"a", 1}}), std::nullopt)};
  EXPECT_EQ(keys.size(), 6u);
}

TEST(IdempotencyKey, SeparatorsInNamesCannotCollideAcrossTenantsOrTools) {
  // Pairs that would share one key if the parts were joined unescaped.
  struct Pair {
    std::optional<std::string> tenant_a;
    std::optional<std::string> tool_a;
    std::optional<std::string> tenant_b;
    std::optional<std::string> tool_b;
  };
  const Pair pairs[] = {
      {R"(a:"tool_call":x)", "t", "a", R"(x:"tool_call":t)"},
      {"a:", "b", "a", ":b"},
      {std::nullopt, "x:y", "", "x:y"},  // no tenant and the empty tenant agree (same as the plain form)
      {"a%3Ab", "t", "a:b", "t"},
      {"a", "b%3A", "a", "b:"},
  };
  const gax_ir::ValueMap params = {{"p", 1}};
  for (const auto& p : pairs) {
    const std::string ka = idempotency_key_for_tenant(action(ActionType::tool_call, p.tool_a, params), p.tenant_a);
    const std::string kb = idempotency_key_for_tenant(action(ActionType::tool_call, p.tool_b, params), p.tenant_b);
    if (p.tenant_a.value_or("") == p.tenant_b.value_or("") && p.tool_a == p.tool_b) {
      EXPECT_EQ(ka, kb);
    } else {
      EXPECT_NE(ka, kb) << ka;
    }
  }
  EXPECT_EQ(idempotency_key_for_tenant(action(ActionType::tool_call, "x:y", params), "t:1"),
            R"(t%3A1:"tool_call":x%3Ay:{"p":1})");
  EXPECT_EQ(idempotency_key_for_tenant(action(ActionType::tool_call, "5%", params), std::nullopt),
            R"(:"tool_call":5%25:{"p":1})");
}

gax_ir::ActionProposal proposal_with(gax_ir::ValueMap params) {
  gax_ir::ActionProposal p;
  p.id = "p1";
  p.source = "test";
  p.actions.push_back(action(ActionType::tool_call, "t", std::move(params)));
  return p;
}

TEST(ProposalIdentity, DigestIsSha256OfCanonicalJsonAndAgreesBothWays) {
  const auto p = proposal_with({{"b", 1}, {"a", "x"}});
  auto id = proposal_journal_identity(p);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->digest.size(), 64u);
  EXPECT_EQ(id->digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto canonical = gax_proto::canonical::canonical_json(id->json);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(id->digest, gax_base::sha256_hex(*canonical));
  auto digest = proposal_digest(p);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, id->digest);
  EXPECT_TRUE(id->json.is_object());
  EXPECT_EQ(id->json.as_object().at("id"), Value("p1"));
  // Any change of the proposal changes the digest.
  EXPECT_NE(*proposal_digest(proposal_with({{"b", 2}, {"a", "x"}})), *digest);
}

TEST(ProposalIdentity, ValueAndDigestAreThoseOfTheRecordsJsonValue) {
  // The value goes into the proposal_received event as it is: the same members, in the same
  // order, as to_value gives; the digest is that of the value's canonical bytes.
  struct Case {
    const char* name;
    gax_ir::ActionProposal proposal;
  };
  auto nested = proposal_with({{"z", Value(gax_json::Object{{"b", 1.5}, {"a", gax_json::Array{1, "two", nullptr}}})},
                               {"\u00e9t\u00e9", "caf\u00e9 \"quoted\"\n"},
                               {"neg", Value(std::int64_t{-7})},
                               {"big", Value(std::uint64_t{9007199254740991})}});
  nested.context["k"] = Value(gax_json::Object{{"y", true}, {"x", false}});
  nested.actions.push_back(action(ActionType::state_write, std::nullopt, {{"key", "k"}, {"value", 0.1}}, "a2"));
  nested.actions.back().timeout_ms = 250;
  const std::vector<Case> cases = {
      {"plain", proposal_with({{"b", 1}, {"a", "x"}})},
      {"no parameters", proposal_with({})},
      {"nested, escaped, two actions", nested},
  };
  for (const auto& c : cases) {
    auto id = proposal_journal_identity(c.proposal);
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    const Value expected = gax_json::to_value(c.proposal);
    EXPECT_EQ(boost::json::serialize(id->json), boost::json::serialize(expected)) << c.name;
    auto canonical = gax_proto::canonical::canonical_json(expected);
    ASSERT_TRUE(canonical) << c.name;
    EXPECT_EQ(id->digest, gax_base::sha256_hex(*canonical)) << c.name;
  }
}

TEST(ProposalIdentity, MovingTheIdentityMovesTheValueWithItsStorage) {
  // The value is built in storage of its own; an identity moved into another (as a run keeps the
  // one it admitted) must take that storage along, not copy the value out of it.
  auto p = proposal_with({{"text", Value(std::string(64, 'x'))}});
  for (int i = 2; i < 40; ++i)
    p.actions.push_back(action(ActionType::tool_call, "t", {{"n", i}}, "a" + std::to_string(i)));
  auto id = proposal_journal_identity(p);
  ASSERT_TRUE(id) << id.error();
  const auto* resource = id->json.storage().get();
  const auto* actions = &id->json.as_object().at("actions");
  ProposalIdentity kept;
  kept = std::move(*id);
  EXPECT_EQ(kept.json.storage().get(), resource);
  EXPECT_EQ(&kept.json.as_object().at("actions"), actions);  // the same nodes, not a copy
  EXPECT_EQ(boost::json::serialize(kept.json), boost::json::serialize(gax_json::to_value(p)));
  // Moving it into an event's details keeps it too.
  gax_eventlog::EventData d;
  d.emplace("proposal", std::move(kept.json));
  EXPECT_EQ(&d.at("proposal").as_object().at("actions"), actions);
  // A copy is a whole value, equal and independent of the original's lifetime.
  Value copy = d.at("proposal");
  d.clear();
  EXPECT_EQ(boost::json::serialize(copy), boost::json::serialize(gax_json::to_value(p)));
}

TEST(ProposalIdentity, ValueIsWholeWhateverTheSizesOfItsParts) {
  // Parts larger than the storage's first block, and many blocks' worth of small ones.
  auto big = proposal_with({{"text", Value(std::string(300'000, 'b'))}});
  for (int i = 2; i < 6; ++i)
    big.actions.push_back(action(ActionType::tool_call, "t", {{"n", i}}, "a" + std::to_string(i)));
  auto many = proposal_with({});
  for (int i = 2; i < 3000; ++i) {
    many.actions.push_back(action(ActionType::tool_call, "tool-" + std::to_string(i),
                                  {{"n", i}, {"s", Value(std::string(static_cast<std::size_t>(i % 40), 's'))}},
                                  "action-" + std::to_string(i)));
  }
  const std::vector<std::pair<const char*, const gax_ir::ActionProposal*>> cases = {
      {"one part past the first block", &big}, {"thousands of parts", &many}, {"a single action", nullptr}};
  const auto single = proposal_with({{"a", "x"}});
  for (const auto& [name, p] : cases) {
    const auto& proposal = p != nullptr ? *p : single;
    auto id = proposal_journal_identity(proposal);
    ASSERT_TRUE(id) << name << ": " << id.error();
    EXPECT_EQ(boost::json::serialize(id->json), boost::json::serialize(gax_json::to_value(proposal))) << name;
  }
}

TEST(ProposalIdentity, ValueCopiedFromManyThreadsAtOnce) {
  // Copies of the value are made in its storage; threads copying (and dropping) it together must
  // each get an intact value.
  auto p = proposal_with({{"a", "x"}});
  for (int i = 2; i < 30; ++i)
    p.actions.push_back(action(ActionType::tool_call, "t", {{"n", i}}, "a" + std::to_string(i)));
  auto id = proposal_journal_identity(p);
  ASSERT_TRUE(id) << id.error();
  const std::string expected = boost::json::serialize(id->json);
  const Value& shared = id->json;
  std::vector<std::string> bad(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < bad.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        Value copy = shared;
        copy.as_object()["extra"] = static_cast<std::int64_t>(round);
        copy.as_object().erase("extra");
        if (boost::json::serialize(copy) != expected) {
          bad[t] = boost::json::serialize(copy);
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& b : bad) EXPECT_EQ(b, "");
}

TEST(ProposalIdentity, NonFiniteNumberHasNoIdentityWithTheValuesText) {
  const auto p = proposal_with({{"x", Value(std::numeric_limits<double>::infinity())}});
  auto id = proposal_journal_identity(p);
  ASSERT_FALSE(id);
  auto from_value = gax_proto::canonical::canonical_json(gax_json::to_value(p));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(id.error(), from_value.error().text);
  EXPECT_EQ(id.error(),
            std::string(gax_proto::canonical::kFailurePrefix) + std::string(gax_proto::canonical::kInvalidFloat));
}

TEST(ProposalIdentity, UnsafeIntegerHasNoIdentity) {
  const auto p = proposal_with({{"big", Value(std::int64_t{9007199254740992})}});
  auto id = proposal_journal_identity(p);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(),
            std::string(gax_proto::canonical::kFailurePrefix) + std::string(gax_proto::canonical::kUnsafeInteger));
  auto digest = proposal_digest(p);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), id.error());
  EXPECT_TRUE(proposal_digest(proposal_with({{"big", Value(std::int64_t{9007199254740991})}})));
}

TEST(ActionParamsDigest, CanonicalSha256OrTheInvariantText) {
  const Action a = action(ActionType::tool_call, "t", {{"b", 1}, {"a", 2}});
  auto d = try_action_params_digest(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, gax_base::sha256_hex(R"({"a":2,"b":1})"));
  EXPECT_EQ(action_params_digest(a), *d);
  const Action bad = action(ActionType::tool_call, "t", {{"n", Value(std::uint64_t{1} << 60)}});
  auto e = try_action_params_digest(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), kParamsNotCanonical);
  EXPECT_EQ(action_params_digest(bad), kParamsNotCanonical);
}

gax_ir::ActionResult result_of(std::string id) {
  gax_ir::ActionResult r;
  r.action_id = std::move(id);
  r.status = gax_ir::ActionStatus::succeeded;
  r.output = Value("done");
  r.timestamp = gax_base::Timestamp(std::chrono::seconds(1'700'000'000));
  return r;
}

TEST(IdempotencyMap, DropsTheOldestStoreBeyondItsCapacity) {
  auto result = [](std::string id) {
    gax_ir::ActionResult r;
    r.action_id = std::move(id);
    r.status = gax_ir::ActionStatus::succeeded;
    return r;
  };
  IdempotencyMap map(2);
  map.insert_or_assign("k1", result("a"));
  map.insert_or_assign("k2", result("b"));
  map.insert_or_assign("k1", result("a2"));  // stored again: now the newest
  map.insert_or_assign("k3", result("c"));   // over capacity: k2, the oldest store, goes
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.contains("k2"));
  ASSERT_TRUE(map.find("k1"));
  EXPECT_EQ(map.find("k1")->action_id, "a2");
  EXPECT_TRUE(map.erase("k1"));
  EXPECT_FALSE(map.erase("k1"));
  map.insert_or_assign("k4", result("d"));
  EXPECT_TRUE(map.contains("k3"));
  EXPECT_TRUE(map.contains("k4"));

  // A runtime's map is bounded like its result cache: many distinct idempotent successes leave at
  // most that many entries.
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  EXPECT_EQ(rt->idempotency_map.value.capacity(), kMaxIdempotencyEntries);
  for (std::size_t i = 0; i < kMaxIdempotencyEntries + 10; ++i) {
    rt->idempotency_map.value.insert_or_assign("k" + std::to_string(i), result("a"));
  }
  EXPECT_EQ(rt->idempotency_map.value.size(), kMaxIdempotencyEntries);
  EXPECT_FALSE(rt->idempotency_map.value.contains("k0"));
}

TEST(IdempotencyEntryRow, StoredAndInvalidatedForms) {
  const auto r = result_of("a1");
  EXPECT_EQ(idempotency_entry_row("k\"1", &r), "{\"key\":\"k\\\"1\",\"result\":" + gax_json::to_string(r) + "}");
  EXPECT_EQ(idempotency_entry_row("k", nullptr), "{\"key\":\"k\",\"result\":null}");
  auto back = gax_json::parse(idempotency_entry_row("k", &r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_object().at("result").as_object().at("action_id"), Value("a1"));
}

struct Warning {
  std::string message;
  std::filesystem::path path;
  std::string error;
};

JournalWarn collect(std::vector<Warning>& out) {
  return [&out](std::string_view m, const std::filesystem::path& p, std::string_view e) {
    out.push_back({std::string(m), p, std::string(e)});
  };
}

std::string row_line(std::string_view key, const gax_ir::ActionResult* r) {
  return idempotency_entry_row(key, r) + "\n";
}

TEST(IdempotencyJournal, AppendsOneSyncedLinePerEntryToAnOwnerPrivateFile) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  auto env = gax_testing::FaultFileEnv::make();
  const auto path = dir / "idem.jsonl";
  const auto r = result_of("a1");
  append_idempotency_entry(*env, path, "k1", &r, collect(warnings));
  append_idempotency_entry(*env, path, "k1", nullptr, collect(warnings));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(gax_testing::read_file(path), row_line("k1", &r) + row_line("k1", nullptr));
  EXPECT_GE(env->syncs(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IdempotencyJournal, FailedWritesAreOnlyLoggedAndLeaveNoPartialRow) {
  struct Case {
    const char* name;
    void (*arm)(gax_testing::FaultFileEnv&);
  };
  const Case cases[] = {
      {"write fails", [](gax_testing::FaultFileEnv& e) { e.fail_writes(1, ENOSPC); }},
      {"disk fills mid-row", [](gax_testing::FaultFileEnv& e) { e.set_free_space(10); }},
      {"open refused", [](gax_testing::FaultFileEnv& e) { e.fail_opens(1); }},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir dir;
    std::vector<Warning> warnings;
    auto env = gax_testing::FaultFileEnv::make();
    const auto path = dir / "idem.jsonl";
    append_idempotency_entry(*env, path, "first", nullptr, collect(warnings));
    c.arm(*env);
    append_idempotency_entry(*env, path, "second", nullptr, collect(warnings));
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].message, kJournalWriteFailed) << c.name;
    EXPECT_EQ(warnings[0].path, path) << c.name;
    EXPECT_FALSE(warnings[0].error.empty()) << c.name;
    EXPECT_EQ(gax_testing::read_file(path), row_line("first", nullptr)) << c.name;
  }
}

TEST(IdempotencyJournal, MissingDirectoryIsAWarningNotCreated) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  const auto missing = dir / "no-such-dir" / "idem.jsonl";
  append_idempotency_entry(*gax_base::FileEnv::real(), missing, "k", nullptr, collect(warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].error.find("os error 2"), std::string::npos) << warnings[0].error;
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

TEST(IdempotencyJournal, RefusesALinkAndLeavesItsTargetAlone) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  const auto target = dir.write("elsewhere.txt", "keep\n");
  const auto link = dir / "idem.jsonl";
  std::filesystem::create_symlink(target, link);
  append_idempotency_entry(*gax_base::FileEnv::real(), link, "k", nullptr, collect(warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(gax_testing::read_file(target), "keep\n");
}

TEST(IdempotencyJournal, RuntimeJournalIsOffUntilAPathIsSet) {
  gax_testing::TempDir dir;
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  gax_async::block_on(journal_idempotency(*rt, "k", std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const auto path = dir / "idem.jsonl";
  gax_async::block_on(rt->set_idempotency_journal(path));
  const auto r = result_of("a1");
  gax_async::block_on(journal_idempotency(*rt, "k", r));
  gax_async::block_on(journal_idempotency(*rt, "k", std::nullopt));
  EXPECT_EQ(gax_testing::read_file(path), row_line("k", &r) + row_line("k", nullptr));
}

}  // namespace idempotency_cases
}  // namespace
}  // namespace gax_engine::executor
