#include "gax_secrets/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_secrets/testing/file_backend.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_secrets {
namespace {

constexpr gax_base::LogTarget kLogTarget{"gax_secrets"};

// A broker that answers from a table, counting its reads.
class TableBroker final : public SecretBroker {
 public:
  std::map<std::string, std::expected<std::string, BrokerError>> answers;
  std::atomic<int> reads{0};

  std::expected<std::string, BrokerError> get(const std::string& service, const std::string& key) override {
    ++reads;
    auto it = answers.find(key);
    if (it == answers.end()) return std::unexpected(BrokerError{BrokerError::Kind::NotFound, {}, service, key});
    return it->second;
  }
  std::expected<std::string, BrokerError> get_for_operator(const std::string& service,
                                                           const std::string& key) override {
    return get(service, key);
  }
};

struct LookupFixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  SecretStore store{testing::file_backend(tmp.path() / "store")};

  SecretLookup make(BrokerFactory factory = {}, std::shared_ptr<SecretBroker> op = {}) {
    return SecretLookup(LookupSources{env, tmp.path() / "home", store, std::move(factory), std::move(op)});
  }
  void dotenv(std::string_view text) { tmp.write("home/env", text); }
};

TEST(SecretLookup, ConsultsEnvironmentThenDotenvThenStore) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file_line;
    std::optional<std::string> stored;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"environment first", "from-env", "K=from-file", "from-store", "from-env"},
      {"blank environment value is returned untrimmed", "  ", "K=from-file", std::nullopt, "  "},
      {"empty environment value passes over", "", "K=from-file", "from-store", "from-file"},
      {"dotenv before the store", std::nullopt, "K=from-file", "from-store", "from-file"},
      {"empty dotenv value falls through to the store", std::nullopt, "K=", "from-store", "from-store"},
      {"store last", std::nullopt, std::nullopt, "from-store", "from-store"},
      {"empty stored value is nothing", std::nullopt, std::nullopt, "", std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    LookupFixture f;
    if (c.env) f.env->set("K", *c.env);
    f.dotenv(c.file_line ? *c.file_line + "\n" : "");
    if (c.stored) {
      ASSERT_TRUE(f.store.put(SecretRef::with_default_service("K"), *c.stored));
    }
    auto lookup = f.make();
    EXPECT_EQ(lookup.resolve_env_or_keychain("K"), c.want) << c.name;
  }
}

TEST(SecretLookup, AKeyHoldingANulGivesNothingFromAnySource) {
  LookupFixture f;
  f.env->set("K", "from-env");
  f.dotenv("K=from-file\n");
  ASSERT_TRUE(f.store.put(SecretRef::with_default_service("K"), "from-store"));
  f.env->set("GAX_AGENT_ID", "a1");
  f.env->set("GAX_AGENT_TOKEN", "t1");
  auto broker = std::make_shared<TableBroker>();
  broker->answers["K"] = std::string("from-broker");
  auto supervised = f.make([broker]() -> std::expected<std::shared_ptr<SecretBroker>, std::string> { return broker; });
  const std::string cut("K\0x", 3);
  EXPECT_EQ(supervised.resolve_env_or_keychain(cut), std::nullopt);
  EXPECT_EQ(supervised.resolve_secret_store_value(cut), std::nullopt);
  EXPECT_EQ(broker->reads.load(), 0);
  f.env->set("GAX_AGENT_ID", "");
  f.env->set("K", "");
  auto plain = f.make();
  EXPECT_EQ(plain.resolve_env_or_keychain("K"), "from-file");
  EXPECT_EQ(plain.resolve_env_or_keychain(cut), std::nullopt);
  EXPECT_EQ(plain.gax_env_file_value(cut), std::nullopt);
  EXPECT_EQ(plain.resolve_secret_store_value(cut), std::nullopt);
  EXPECT_EQ(plain.read_via_operator_broker_or_keychain(SecretRef("gax", cut)).error(),
            SecretError::backend("entry: key holds a NUL character"));
  // The process environment reads names as C strings: the cut name would read the variable.
  ::setenv("GAX_LOOKUP_TEST_CUT", "from-process-env", 1);
  SecretLookup process(LookupSources{nullptr, std::nullopt, f.store, {}, {}});
  EXPECT_EQ(process.resolve_env_or_keychain("GAX_LOOKUP_TEST_CUT"), "from-process-env");
  EXPECT_EQ(process.resolve_env_or_keychain(std::string("GAX_LOOKUP_TEST_CUT\0x", 21)), std::nullopt);
  ::unsetenv("GAX_LOOKUP_TEST_CUT");
}

TEST(SecretLookup, ADotenvLineThatCannotBeReadIsWarnedByNumberAndSkipped) {
  LookupFixture f;
  f.dotenv("# a comment\nTOKEN=\"pre $NOTSET\"\nK=after\n");
  gax_testing::LogCapture log(gax_base::LogTarget{"gax_secrets"});
  EXPECT_EQ(f.make().resolve_env_or_keychain("K"), "after");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0],
            "warning skipped a dotenv line that cannot be read path=" + (f.tmp.path() / "home" / "env").string() +
                " line=2 reason=it is not a KEY=value entry this reader can parse");
  EXPECT_EQ(log.text().find("pre"), std::string::npos) << "no part of a line is quoted";
}

TEST(SecretLookup, NonUtf8EnvironmentValueIsPassedOver) {
  LookupFixture f;
  f.env->set("K", "\xff");
  f.dotenv("K=file\n");
  EXPECT_EQ(f.make().resolve_env_or_keychain("K"), "file");
}

TEST(SecretLookup, WithoutAHomeThereIsNoDotenvFile) {
  LookupFixture f;
  f.dotenv("K=file\n");
  SecretLookup lookup(LookupSources{f.env, std::nullopt, f.store, {}, {}});
  EXPECT_EQ(lookup.gax_env_file_value("K"), std::nullopt);
  EXPECT_EQ(lookup.resolve_env_or_keychain("K"), std::nullopt);
}

TEST(SecretLookup, SupervisedChildAsksOnlyTheBroker) {
  LookupFixture f;
  f.env->set("GAX_AGENT_ID", "agent-1");
  f.env->set("GAX_AGENT_TOKEN", "tok");
  f.dotenv("K=file\nB=file\n");
  ASSERT_TRUE(f.store.put(SecretRef::with_default_service("K"), "stored"));
  auto broker = std::make_shared<TableBroker>();
  broker->answers["B"] = std::string("brokered");
  broker->answers["EMPTY"] = std::string("");
  broker->answers["DOWN"] = std::unexpected(BrokerError{BrokerError::Kind::Unavailable, "down", {}, {}});
  broker->answers["NO"] = std::unexpected(BrokerError{BrokerError::Kind::Refused, "no", {}, {}});
  int made = 0;
  auto lookup = f.make([&]() -> std::expected<std::shared_ptr<SecretBroker>, std::string> {
    ++made;
    return broker;
  });
  EXPECT_TRUE(lookup.supervised_agent_credentials_present());
  EXPECT_EQ(lookup.resolve_env_or_keychain("K"), std::nullopt) << "neither the dotenv file nor the store";
  EXPECT_EQ(lookup.resolve_env_or_keychain("B"), "brokered");
  EXPECT_EQ(lookup.resolve_env_or_keychain("EMPTY"), std::nullopt);
  EXPECT_EQ(lookup.resolve_env_or_keychain("DOWN"), std::nullopt);
  EXPECT_EQ(lookup.resolve_env_or_keychain("NO"), std::nullopt);
  f.env->set("K", "env");
  EXPECT_EQ(lookup.resolve_env_or_keychain("K"), "env") << "the environment still comes first";
  EXPECT_EQ(made, 1) << "one broker serves every later lookup";
}

TEST(SecretLookup, BrokerThatCannotStartIsTriedAgainNextTime) {
  LookupFixture f;
  f.env->set("GAX_AGENT_ID", "a");
  f.env->set("GAX_AGENT_TOKEN", "t");
  ASSERT_TRUE(f.store.put(SecretRef::with_default_service("K"), "stored"));
  int attempts = 0;
  auto lookup = f.make([&]() -> std::expected<std::shared_ptr<SecretBroker>, std::string> {
    ++attempts;
    return std::unexpected(std::string("no daemon"));
  });
  EXPECT_EQ(lookup.resolve_env_or_keychain("K"), std::nullopt);
  EXPECT_EQ(lookup.resolve_env_or_keychain("K"), std::nullopt);
  EXPECT_EQ(attempts, 2);
  // Without any way to start a broker the child still never reads the store.
  EXPECT_EQ(f.make().resolve_env_or_keychain("K"), std::nullopt);
}

TEST(SecretLookupFork, AChildGoesWithoutTheSecretAtOnceWhereAThreadOfTheParentWasStartingTheBroker) {
  LookupFixture f;
  f.env->set("GAX_AGENT_ID", "a");
  f.env->set("GAX_AGENT_TOKEN", "t");
  auto broker = std::make_shared<TableBroker>();
  broker->answers["B"] = std::string("brokered");
  std::function<void()> park;
  int made = 0;
  auto lookup = f.make([&]() -> std::expected<std::shared_ptr<SecretBroker>, std::string> {
    ++made;
    if (park) park();
    return broker;
  });
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& p) {
        park = p;
        (void)lookup.resolve_env_or_keychain("B");
      },
      [&] {
        gax_testing::LogCapture log(kLogTarget);
        if (lookup.resolve_env_or_keychain("B") != std::nullopt) return 1;
        if (made != 1) return 2;  // the child did not start one either
        return log.text().find("was forked") != std::string::npos ? 0 : 3;
      });
  EXPECT_EQ(status, 0) << "1: it answered, 2: it started a broker, 3: the warning does not name the fork, -1: hung";
  park = nullptr;
  EXPECT_EQ(lookup.resolve_env_or_keychain("B"), "brokered") << "the parent's lookup goes on";
  EXPECT_EQ(made, 1);
}

TEST(SecretLookupFork, AChildStartsABrokerOfItsOwnInPlaceOfTheParents) {
  LookupFixture f;
  f.env->set("GAX_AGENT_ID", "a");
  f.env->set("GAX_AGENT_TOKEN", "t");
  auto parents = std::make_shared<TableBroker>();
  auto childs = std::make_shared<TableBroker>();
  parents->answers["B"] = std::string("parent's");
  childs->answers["B"] = std::string("child's");
  int made = 0;
  auto lookup = f.make(
      [&]() -> std::expected<std::shared_ptr<SecretBroker>, std::string> { return ++made == 1 ? parents : childs; });
  ASSERT_EQ(lookup.resolve_env_or_keychain("B"), "parent's");
  const int status = gax_testing::child_status([&] {
    if (lookup.resolve_env_or_keychain("B") != "child's") return 1;
    if (lookup.resolve_env_or_keychain("B") != "child's") return 2;
    return made == 2 && parents->reads == 1 ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "1, 2: not the child's broker; 3: the parent's was asked or one was started twice";
  EXPECT_EQ(lookup.resolve_env_or_keychain("B"), "parent's");
  EXPECT_EQ(made, 1);
}

TEST(SecretLookup, SupervisedMarkerNeedsBothVariablesNonBlank) {
  struct Case {
    std::optional<std::string> id, token;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"a", "t", true},
                                         {"a", std::nullopt, false},
                                         {std::nullopt, "t", false},
                                         {" \t", "t", false},
                                         {"a", "", false},
                                         {"a", "\xff", false}}) {
    LookupFixture f;
    if (c.id) f.env->set("GAX_AGENT_ID", *c.id);
    if (c.token) f.env->set("GAX_AGENT_TOKEN", *c.token);
    EXPECT_EQ(f.make().supervised_agent_credentials_present(), c.want);
  }
}

TEST(SecretLookup, OperatorBrokerAnswersBeforeTheStore) {
  LookupFixture f;
  ASSERT_TRUE(f.store.put(SecretRef("gax", "DOWN"), "from-store"));
  auto op = std::make_shared<TableBroker>();
  op->answers["V"] = std::string("");
  op->answers["DOWN"] = std::unexpected(BrokerError{BrokerError::Kind::Unavailable, "down", {}, {}});
  op->answers["NO"] = std::unexpected(BrokerError{BrokerError::Kind::Refused, "refused by daemon", {}, {}});
  auto lookup = f.make({}, op);
  EXPECT_EQ(lookup.read_via_operator_broker_or_keychain(SecretRef("gax", "V")), "") << "returned unchanged";
  EXPECT_EQ(lookup.read_via_operator_broker_or_keychain(SecretRef("gax", "DOWN")), "from-store");
  EXPECT_EQ(lookup.read_via_operator_broker_or_keychain(SecretRef("svc", "MISSING")).error(),
            SecretError::not_found("svc", "MISSING"));
  EXPECT_EQ(lookup.read_via_operator_broker_or_keychain(SecretRef("gax", "NO")).error(),
            SecretError::access_denied("refused by daemon"));
  EXPECT_TRUE(lookup.status_via_operator_broker_or_keychain(SecretRef("gax", "V"))->exists);
  EXPECT_FALSE(lookup.status_via_operator_broker_or_keychain(SecretRef("gax", "MISSING"))->exists);
  EXPECT_TRUE(lookup.status_via_operator_broker_or_keychain(SecretRef("gax", "DOWN"))->exists);
  EXPECT_EQ(lookup.status_via_operator_broker_or_keychain(SecretRef("gax", "NO")).error().kind,
            SecretError::Kind::AccessDenied);
}

// A key kept in one of several places, looked for in order in one read of the store (this
// store reads one secret at a time, so the backend's default asks each in turn).
TEST(SecretLookup, TheFirstOfSeveralPlacesThatHoldsAValue) {
  LookupFixture f;
  ASSERT_TRUE(f.store.put(SecretRef("gax", "B"), "b"));
  ASSERT_TRUE(f.store.put(SecretRef("other", "C"), "c"));
  auto lookup = f.make();
  auto first = [&](std::vector<SecretRef> refs) { return lookup.read_first_via_operator_broker_or_keychain(refs); };
  const SecretRef nul("gax", std::string("B\0x", 3));

  auto b = first({SecretRef("gax", "A"), SecretRef("gax", "B"), SecretRef("other", "C")});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(b->value, "b");
  auto c = first({SecretRef("gax", "A"), SecretRef("other", "C")});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->index, 1u);
  EXPECT_EQ(c->value, "c");
  EXPECT_EQ(first({SecretRef("gax", "A"), SecretRef("gax", "Z")}).error(), SecretError::not_found("gax", "Z"));
  EXPECT_EQ(first({}).error().kind, SecretError::Kind::NotFound);
  // A name that cannot be sent is never sent, and the places after it keep theirs.
  auto past = first({nul, SecretRef("other", "C")});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->index, 1u);
  EXPECT_EQ(first({nul, SecretRef("gax", "A")}).error(), SecretError::backend("entry: key holds a NUL character"));

  // The operator's broker reads one secret at a time; its refusal outranks a NotFound.
  auto op = std::make_shared<TableBroker>();
  op->answers["V"] = std::string("");
  op->answers["NO"] = std::unexpected(BrokerError{BrokerError::Kind::Refused, "refused by daemon", {}, {}});
  op->answers["DOWN"] = std::unexpected(BrokerError{BrokerError::Kind::Unavailable, "down", {}, {}});
  auto brokered = f.make({}, op);
  auto via = [&](std::vector<SecretRef> refs) { return brokered.read_first_via_operator_broker_or_keychain(refs); };
  auto v = via({SecretRef("gax", "MISSING"), SecretRef("gax", "V")});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->index, 1u);
  EXPECT_EQ(v->value, "") << "returned unchanged";
  EXPECT_EQ(via({SecretRef("gax", "NO"), SecretRef("gax", "MISSING")}).error(),
            SecretError::access_denied("refused by daemon"));
  ASSERT_TRUE(f.store.put(SecretRef("gax", "DOWN"), "from-store"));
  EXPECT_EQ(via({SecretRef("gax", "NO"), SecretRef("gax", "DOWN")})->value, "from-store");
  EXPECT_EQ(op->reads, 6) << "each place asked in turn, up to the first found";
}

TEST(SecretLookup, DaemonPrivateSecrets) {
  struct Case {
    const char* service;
    const char* key;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"gax", "TINDLOW_AUTH_STATE_V2", true},
                                         {"gax", "TINDLOW_AUTH_STATE_V2#chunk3", true},
                                         {"gax", "TINDLOW_ACCESS_TOKEN_EXPIRES_AT", true},
                                         {"gax", "OPENROUTER_OAUTH_API_KEY", true},
                                         {"gax", "TINDLOW_TOKENS_acct", true},
                                         {"gax", "TINDLOW_TOKENS_", true},
                                         {"gax", "TINDLOW_AUTH_STATE_V3", false},
                                         {"gax", "tindlow_auth_state_v2", false},
                                         {"gax", "TINDLOW_AUTH_STATE_V2x", false},
                                         {"gax", "OPENROUTER_API_KEY", false},
                                         {"other", "TINDLOW_AUTH_STATE_V2", false},
                                         {"", "TINDLOW_ACCESS_TOKEN", false},
                                         {"Gax", "TINDLOW_ACCESS_TOKEN", false}}) {
    EXPECT_EQ(is_daemon_private_secret(c.service, c.key), c.want) << c.service << "/" << c.key;
  }
}

}  // namespace
}  // namespace gax_secrets

namespace gax_secrets {
namespace {

TEST(SecretLookup, DotenvPathThatIsADirectoryIsNoFile) {
  LookupFixture f;
  f.tmp.mkdir("home/env");
  ASSERT_TRUE(f.store.put(SecretRef::with_default_service("K"), "stored"));
  EXPECT_EQ(f.make().resolve_env_or_keychain("K"), "stored");
}

}  // namespace
}  // namespace gax_secrets
