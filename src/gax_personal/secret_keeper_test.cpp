#include "gax_personal/secret_keeper.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gax_home/env.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_personal {

// Holds a keeper's lock, as a thread of the host inside one of its calls does.
struct MemorySecretKeeperTestAccess {
  static gax_base::ForkAwareMutex& lock_of(MemorySecretKeeper& k) { return k.mu_; }
};

namespace {

TEST(MemorySecretKeeper, ReadWriteEraseAndFailure) {
  MemorySecretKeeper k;
  EXPECT_EQ(k.read("a").value(), std::nullopt);
  ASSERT_TRUE(k.write("a", "1"));
  ASSERT_TRUE(k.write("a", "2"));
  EXPECT_EQ(k.read("a").value(), "2");
  ASSERT_TRUE(k.erase("a"));
  ASSERT_TRUE(k.erase("a"));
  EXPECT_EQ(k.read("a").value(), std::nullopt);
  EXPECT_TRUE(k.availability().available);
  k.fail_with("locked");
  EXPECT_EQ(k.availability().reason, "locked");
  EXPECT_EQ(k.read("a").error(), "locked");
  EXPECT_EQ(k.write("a", "x").error(), "locked");
}

bool says_forked(const std::string& text) { return text.find("was forked") != std::string::npos; }

// The process's keeper lives for the process: a forked child whose parent had a thread inside it
// gets every call's failure at once, saying so, while a keeper whose lock was free works there.
TEST(MemorySecretKeeper, HeldByAParentThreadAtAForkItFailsInTheChildAtOnce) {
  MemorySecretKeeper held, other;
  ASSERT_TRUE(held.write("a", "1"));
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard lock(MemorySecretKeeperTestAccess::lock_of(held));
        park();
      },
      [&] {
        if (auto r = held.read("a"); r || !says_forked(r.error())) return 10;
        if (auto r = held.write("a", "2"); r || !says_forked(r.error())) return 11;
        if (auto r = held.erase("a"); r || !says_forked(r.error())) return 12;
        if (auto a = held.availability(); a.available || !a.reason || !says_forked(*a.reason)) return 13;
        if (gax_testing::refused_across_fork([&] { (void)held.snapshot(); }) != 0) return 14;
        if (gax_testing::refused_across_fork([&] { held.fail_with("x"); }) != 0) return 15;
        if (!other.write("b", "2") || other.read("b").value() != "2" || !other.availability().available) return 16;
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(held.read("a").value(), "1");
  ASSERT_TRUE(held.write("a", "3"));
  EXPECT_EQ(held.snapshot().at("a"), "3");
  EXPECT_FALSE(other.read("b").value().has_value());  // the child's write stayed in the child
}

struct StoreKeeperFixture {
  gax_testing::TempDir home;
  std::shared_ptr<gax_secrets::testing::MemoryBackend> backend =
      std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<MemorySecretKeeper> memory = std::make_shared<MemorySecretKeeper>();

  // A keeper as one process of the module builds it.
  StoreSecretKeeper keeper() {
    return StoreSecretKeeper(std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
                                 env, home.path(), gax_secrets::SecretStore(backend), {}, {}}),
                             memory);
  }
};

TEST(StoreSecretKeeper, KeptValuesLiveInTheStoreUnderTheProductService) {
  StoreKeeperFixture f;
  auto first = f.keeper();
  EXPECT_EQ(first.read("GAX_MSGRAPH_TOKENS").value(), std::nullopt);
  ASSERT_TRUE(first.write("GAX_MSGRAPH_TOKENS", R"({"access_token":"a"})"));
  EXPECT_EQ(f.backend->value("gax", "GAX_MSGRAPH_TOKENS"), R"({"access_token":"a"})");
  // Another process's keeper sees the sign-in.
  auto second = f.keeper();
  EXPECT_EQ(second.read("GAX_MSGRAPH_TOKENS").value(), R"({"access_token":"a"})");
  ASSERT_TRUE(second.write("GAX_MSGRAPH_TOKENS", "b"));
  EXPECT_EQ(first.read("GAX_MSGRAPH_TOKENS").value(), "b");
  ASSERT_TRUE(second.erase("GAX_MSGRAPH_TOKENS"));
  ASSERT_TRUE(second.erase("GAX_MSGRAPH_TOKENS"));
  EXPECT_EQ(first.read("GAX_MSGRAPH_TOKENS").value(), std::nullopt);
  // An empty stored value is nothing kept.
  f.backend->set("gax", "EMPTY", "");
  EXPECT_EQ(first.read("EMPTY").value(), std::nullopt);
}

TEST(StoreSecretKeeper, TheProductHomesEnvFileComesBeforeTheStore) {
  StoreKeeperFixture f;
  f.backend->set("gax", "GAX_FITBIT_TOKEN", "from-store");
  auto k = f.keeper();
  EXPECT_EQ(k.read("GAX_FITBIT_TOKEN").value(), "from-store");
  f.home.write("env", "GAX_FITBIT_TOKEN=from-file\n");
  EXPECT_EQ(k.read("GAX_FITBIT_TOKEN").value(), "from-file");
}

TEST(StoreSecretKeeper, WhileTheStoreIsDownTheProcessKeepsWhatIsWritten) {
  StoreKeeperFixture f;
  auto k = f.keeper();
  EXPECT_TRUE(k.availability().available);
  f.backend->fail_with(gax_secrets::SecretError::unavailable("platform failure: no session bus"));
  const std::string why = "secret store unavailable: platform failure: no session bus";
  EXPECT_FALSE(k.availability().available);
  EXPECT_EQ(k.availability().reason, why);
  // Nothing kept anywhere: the store's failure is the answer.
  EXPECT_EQ(k.read("X").error(), why);
  ASSERT_TRUE(k.write("X", "v1"));
  EXPECT_EQ(f.memory->snapshot().at("X"), "v1");
  EXPECT_EQ(k.read("X").value(), "v1");
  EXPECT_EQ(f.keeper().read("X").value(), "v1");
  // Back up: the next write goes to the store and the process copy is dropped.
  f.backend->fail_with(std::nullopt);
  EXPECT_EQ(k.read("X").value(), "v1");
  ASSERT_TRUE(k.write("X", "v2"));
  EXPECT_EQ(f.backend->value("gax", "X"), "v2");
  EXPECT_TRUE(f.memory->snapshot().empty());
  // An erase while the store is down fails and still forgets the process copy.
  f.backend->fail_with(gax_secrets::SecretError::unavailable("gone"));
  ASSERT_TRUE(k.write("Y", "y"));
  EXPECT_EQ(k.erase("Y").error(), "secret store unavailable: gone");
  EXPECT_TRUE(f.memory->snapshot().empty());
  // Neither can keep it: the store's failure is reported.
  f.memory->fail_with("memory full");
  EXPECT_EQ(k.write("Z", "z").error(), "secret store unavailable: gone");
}

TEST(StoreSecretKeeper, ASupervisedChildNeverReadsTheKeychainOrEnvFile) {
  StoreKeeperFixture f;
  f.backend->set("gax", "T", "keychain");
  f.home.write("env", "T=file\n");
  f.env->set("GAX_AGENT_ID", "a1");
  f.env->set("GAX_AGENT_TOKEN", "tok");
  // No broker can be started here: the child goes without.
  EXPECT_EQ(f.keeper().read("T").value(), std::nullopt);
}

}  // namespace
}  // namespace gax_personal
