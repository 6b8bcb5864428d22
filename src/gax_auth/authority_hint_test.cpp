#include "gax_auth/authority_hint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "gax_auth/state.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

struct HintFixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  AuthorityHints hints{tmp.path() / "home", clock};
  fs::path file() const { return tmp.path() / "home" / kAuthorityHintFile; }
};

TEST(AuthorityHint, PublishesTheGistOfTheDocument) {
  HintFixture f;
  EXPECT_EQ(f.hints.credential_authority_hint(), CredentialAuthorityHint{}) << "no file: unknown";
  AuthStateV2 s;
  s.generation = 9;
  ASSERT_TRUE(f.hints.publish_for_state(s));
  EXPECT_EQ(gax_testing::read_file(f.file()),
            R"({"state":"signed_out","generation":9,"updated_at_unix_ms":1704067200000})");
  s.accounts = {ActiveCredentials{"a", {}, {}, "t", {}, 0, "https://x"}};
  s.active = s.accounts[0];
  ASSERT_TRUE(f.hints.publish_for_state(s));
  EXPECT_EQ(f.hints.credential_authority_hint(),
            (CredentialAuthorityHint{CredentialAuthorityState::configured, 9, 1704067200000}));
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(f.tmp.path() / "home")) {
    EXPECT_EQ(e.path().filename(), kAuthorityHintFile) << "no temporary left";
  }
  ASSERT_TRUE(f.hints.degrade_to_unknown());
  EXPECT_EQ(gax_testing::read_file(f.file()), R"({"state":"unknown","generation":0,"updated_at_unix_ms":0})");
}

TEST(AuthorityHint, ClockBeforeTheEpochWritesTimeZero) {
  HintFixture f;
  f.clock->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  ASSERT_TRUE(f.hints.publish_for_state(AuthStateV2{}));
  EXPECT_EQ(f.hints.credential_authority_hint().updated_at_unix_ms, 0u);
}

TEST(AuthorityHint, ReadsOnlyAWellFormedRegularFile) {
  struct Case {
    const char* name;
    std::string content;
    bool known;
  };
  const std::string good = R"({"state":"configured","generation":1,"updated_at_unix_ms":2})";
  for (const Case& c : std::vector<Case>{
           {"valid", good, true},
           {"padded to the limit", good + std::string(kAuthorityHintMaxBytes - good.size(), ' '), true},
           {"one byte over", good + std::string(kAuthorityHintMaxBytes - good.size() + 1, ' '), false},
           {"extra member", R"({"state":"configured","generation":1,"updated_at_unix_ms":2,"x":1})", false},
           {"state in another case", R"({"state":"Configured","generation":1,"updated_at_unix_ms":2})", false},
           {"missing time", R"({"state":"configured","generation":1})", false},
           {"not JSON", "{", false},
       }) {
    HintFixture f;
    f.tmp.write("home/tindlow-auth-authority.json", c.content);
    EXPECT_EQ(f.hints.credential_authority_hint().state != CredentialAuthorityState::unknown, c.known) << c.name;
  }
  HintFixture f;
  auto target = f.tmp.write("elsewhere.json", good);
  fs::create_directories(f.tmp.path() / "home");
  fs::create_symlink(target, f.file());
  EXPECT_EQ(f.hints.credential_authority_hint(), CredentialAuthorityHint{}) << "a symbolic link is not read";
}

TEST(AuthorityHint, FailedPublicationForcesUnknownUntilOneSucceeds) {
  HintFixture f;
  f.tmp.write("home/tindlow-auth-authority.json", R"({"state":"configured","generation":1,"updated_at_unix_ms":2})");
  AuthorityHints broken(f.tmp.path() / "home" / "tindlow-auth-authority.json" / "x", f.clock);
  EXPECT_FALSE(broken.publish_for_state(AuthStateV2{}));
  EXPECT_TRUE(broken.forced_unknown());
  AuthorityHints no_root(std::nullopt, f.clock);
  auto r = no_root.publish_for_state(AuthStateV2{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "GAX state root is unavailable");
  EXPECT_EQ(no_root.credential_authority_hint(), CredentialAuthorityHint{});
  // The same flag on a store whose file is fine.
  EXPECT_EQ(f.hints.credential_authority_hint().state, CredentialAuthorityState::configured);
  fs::remove(f.file());
  fs::create_directories(f.file() / "blocker");  // a rename cannot replace a non-empty folder
  EXPECT_FALSE(f.hints.publish_for_state(AuthStateV2{}));
  EXPECT_TRUE(f.hints.forced_unknown());
  fs::remove_all(f.file());
  f.tmp.write("home/tindlow-auth-authority.json", R"({"state":"configured","generation":1,"updated_at_unix_ms":2})");
  EXPECT_EQ(f.hints.credential_authority_hint(), CredentialAuthorityHint{}) << "a valid file is not read meanwhile";
  ASSERT_TRUE(f.hints.publish_for_state(AuthStateV2{}));
  EXPECT_EQ(f.hints.credential_authority_hint().state, CredentialAuthorityState::signed_out);
}

}  // namespace
}  // namespace gax_auth
