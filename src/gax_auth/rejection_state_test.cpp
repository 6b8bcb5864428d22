#include "gax_auth/rejection_state.hpp"

#include <gtest/gtest.h>

#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace rejection_test {

TEST(CredentialRejection, CountsForTenMinutesAndSurvivesARestart) {
  gax_testing::TempDir tmp;
  auto clock = gax_testing::ManualClock::make();
  {
    CredentialRejection r(tmp.path(), clock);
    EXPECT_FALSE(r.credential_rejected());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / kCredentialStateFile)) << "a read creates nothing";
    r.note_credential_rejected();
    EXPECT_TRUE(r.credential_rejected());
    EXPECT_EQ(gax_testing::read_file(tmp.path() / kCredentialStateFile),
              "{\n  \"rejected_at\": \"2024-01-01T00:00:00Z\"\n}");
  }
  clock->advance(std::chrono::seconds(599));
  CredentialRejection restarted(tmp.path(), clock);
  EXPECT_TRUE(restarted.credential_rejected()) << "read back from the file";
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(restarted.credential_rejected());
  restarted.clear_credential_rejected();
  EXPECT_EQ(gax_testing::read_file(tmp.path() / kCredentialStateFile), "{}");
}

TEST(CredentialRejection, ReadsOnlyAUsableFile) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c :
       std::vector<Case>{{"{}", false},
                         {R"({"rejected_at":null})", false},
                         {R"({"rejected_at":"2023-12-31T23:59:00Z","other":1})", true},
                         {R"({"rejected_at":"2024-01-01T00:01:00Z"})", false},
                         {R"({"rejected_at":"2023-12-31T23:59:00Z","rejected_at":"2023-12-31T23:59:00Z"})", false},
                         {"not json", false}}) {
    gax_testing::TempDir tmp;
    tmp.write(kCredentialStateFile, c.text);
    CredentialRejection r(tmp.path(), gax_testing::ManualClock::make());
    EXPECT_EQ(r.credential_rejected(), c.want) << c.text;
  }
}

}  // namespace rejection_test
}  // namespace gax_auth
