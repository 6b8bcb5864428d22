#include "gax_engine/idempotency.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_proto/canonical.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_engine {
namespace {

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
      {"nested objects sorted", action(ActionType::tool_call, "t", {{"o", Value(gax_json::Object{{"b", 1}, {"a", 2}})}}),
       std::nullopt, R"(:"tool_call":t:{"o":{"a":2,"b":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(idempotency_key(c.action, c.tenant), c.key) << c.name;
}

TEST(IdempotencyKey, IgnoresActionIdAndParameterOrder) {
  const Action a = action(ActionType::tool_call, "t", {{"a", 1}, {"b", 2}}, "first");
  const Action b = action(ActionType::tool_call, "t", {{"b", 2}, {"a", 1}}, "second");
  EXPECT_EQ(idempotency_key(a, std::nullopt), idempotency_key(b, std::nullopt));
}

TEST(IdempotencyKey, EveryPartChangesTheKey) {
  const Action base = action(ActionType::tool_call, "t", {{"a", 1}});
  std::set<std::string> keys = {idempotency_key(base, std::nullopt), idempotency_key(base, "x"),
                                idempotency_key(action(ActionType::state_write, "t", {{"a", 1}}), std::nullopt),
                                idempotency_key(action(ActionType::tool_call, "u", {{"a", 1}}), std::nullopt),
                                idempotency_key(action(ActionType::tool_call, "t", {{"a", 2}}), std::nullopt),
                                idempotency_key(action(ActionType::tool_call, std::nullopt, {{"a", 1}}), std::nullopt)};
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
    const std::string ka = idempotency_key(action(ActionType::tool_call, p.tool_a, params), p.tenant_a);
    const std::string kb = idempotency_key(action(ActionType::tool_call, p.tool_b, params), p.tenant_b);
    if (p.tenant_a.value_or("") == p.tenant_b.value_or("") && p.tool_a == p.tool_b) {
      EXPECT_EQ(ka, kb);
    } else {
      EXPECT_NE(ka, kb) << ka;
    }
  }
  EXPECT_EQ(idempotency_key(action(ActionType::tool_call, "x:y", params), "t:1"),
            R"(t%3A1:"tool_call":x%3Ay:{"p":1})");
  EXPECT_EQ(idempotency_key(action(ActionType::tool_call, "5%", params), std::nullopt), R"(:"tool_call":5%25:{"p":1})");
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
  auto canonical = gax_proto::canonical::canonical_json(id->value);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(id->digest, gax_base::sha256_hex(*canonical));
  auto digest = proposal_digest(p);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, id->digest);
  EXPECT_TRUE(id->value.is_object());
  EXPECT_EQ(id->value.as_object().at("id"), Value("p1"));
  // Any change of the proposal changes the digest.
  EXPECT_NE(*proposal_digest(proposal_with({{"b", 2}, {"a", "x"}})), *digest);
}

TEST(ProposalIdentity, UnsafeIntegerHasNoIdentity) {
  const auto p = proposal_with({{"big", Value(std::int64_t{9007199254740992})}});
  auto id = proposal_journal_identity(p);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), std::string(gax_proto::canonical::kFailurePrefix) +
                            std::string(gax_proto::canonical::kUnsafeInteger));
  auto digest = proposal_digest(p);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), id.error());
  EXPECT_TRUE(proposal_digest(proposal_with({{"big", Value(std::int64_t{9007199254740991})}})));
}

TEST(ActionParamsDigest, CanonicalSha256OrTheInvariantText) {
  const Action a = action(ActionType::tool_call, "t", {{"b", 1}, {"a", 2}});
  auto d = action_params_digest(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, gax_base::sha256_hex(R"({"a":2,"b":1})"));
  const Action bad = action(ActionType::tool_call, "t", {{"n", Value(std::uint64_t{1} << 60)}});
  auto e = action_params_digest(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), kParamsNotCanonical);
}

gax_ir::ActionResult result_of(std::string id) {
  gax_ir::ActionResult r;
  r.action_id = std::move(id);
  r.status = gax_ir::ActionStatus::succeeded;
  r.output = Value("done");
  r.timestamp = gax_base::Timestamp(std::chrono::seconds(1'700'000'000));
  return r;
}

TEST(IdempotencyEntryLine, StoredAndInvalidatedForms) {
  const auto r = result_of("a1");
  EXPECT_EQ(idempotency_entry_line("k\"1", &r), "{\"key\":\"k\\\"1\",\"result\":" + gax_json::to_string(r) + "}\n");
  EXPECT_EQ(idempotency_entry_line("k", nullptr), "{\"key\":\"k\",\"result\":null}\n");
  auto back = gax_json::parse(idempotency_entry_line("k", &r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_object().at("result").as_object().at("action_id"), Value("a1"));
}

struct Warning {
  std::string message;
  std::filesystem::path path;
  std::string error;
};

IdempotencyJournal::Warn collect(std::vector<Warning>& out) {
  return [&out](std::string_view m, const std::filesystem::path& p, std::string_view e) {
    out.push_back({std::string(m), p, std::string(e)});
  };
}

TEST(IdempotencyJournal, AppendsOneLinePerEntryToAnOwnerPrivateFile) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  const auto path = dir / "idem.jsonl";
  IdempotencyJournal journal(path, nullptr, collect(warnings));
  const auto r = result_of("a1");
  journal.record_blocking("k1", &r);
  gax_async::block_on(journal.record("k1", std::nullopt));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(gax_testing::read_file(path),
            idempotency_entry_line("k1", &r) + idempotency_entry_line("k1", nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IdempotencyJournal, WithoutPathWritesAndLogsNothing) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  IdempotencyJournal journal(std::nullopt, nullptr, collect(warnings));
  journal.record_blocking("k", nullptr);
  gax_async::block_on(journal.record("k", std::nullopt));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A path set later turns it on.
  journal.set_path(dir / "j.jsonl");
  journal.record_blocking("k", nullptr);
  EXPECT_EQ(gax_testing::read_file(dir / "j.jsonl"), idempotency_entry_line("k", nullptr));
}

TEST(IdempotencyJournal, FailedWritesAreOnlyLogged) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  const auto missing = dir / "no-such-dir" / "idem.jsonl";
  IdempotencyJournal journal(missing, nullptr, collect(warnings));
  journal.record_blocking("k", nullptr);
  gax_async::block_on(journal.record("k", std::nullopt));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, kJournalWriteFailed);
  EXPECT_EQ(warnings[0].path, missing);
  EXPECT_NE(warnings[0].error.find("os error 2"), std::string::npos) << warnings[0].error;
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
}

TEST(IdempotencyJournal, RefusesAFileThatIsNotOwnerPrivate) {
  gax_testing::TempDir dir;
  std::vector<Warning> warnings;
  const auto target = dir.write("elsewhere.txt", "keep\n");
  const auto link = dir / "idem.jsonl";
  std::filesystem::create_symlink(target, link);
  IdempotencyJournal journal(link, nullptr, collect(warnings));
  journal.record_blocking("k", nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(gax_testing::read_file(target), "keep\n");
}

TEST(IdempotencyJournal, UsesTheGivenSink) {
  struct Sink final : JournalLineSink {
    std::vector<std::string> lines;
    bool fail = false;
    std::expected<void, std::string> append_line(const std::filesystem::path&, std::string_view line) override {
      if (fail) return std::unexpected(std::string("disk full"));
      lines.emplace_back(line);
      return {};
    }
  };
  auto sink = std::make_shared<Sink>();
  std::vector<Warning> warnings;
  IdempotencyJournal journal("/j.jsonl", sink, collect(warnings));
  journal.record_blocking("k", nullptr);
  sink->fail = true;
  journal.record_blocking("k", nullptr);
  EXPECT_EQ(sink->lines, std::vector<std::string>{idempotency_entry_line("k", nullptr)});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].error, "disk full");
}

}  // namespace
}  // namespace gax_engine
