#include "gax_voice/enrollment_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gax_base/file_env.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_voice {
namespace {

struct Store : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, tmp / "home", {}});
  std::filesystem::path dir() const { return tmp / "home" / "voiceprints"; }
  Enrollment sample(std::string label) { return {std::move(label), {{0.5f, -0.5f}, "fbank-stats-v1"}}; }
  void put(const char* name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name) << text;
  }
};

TEST_F(Store, LabelValidation) {
  for (const char* ok : {"Bob_2.home-x", ".", "..", "a"}) EXPECT_TRUE(validate_label(ok)) << ok;
  EXPECT_TRUE(validate_label(std::string(64, 'x')));
  for (const std::string& bad :
       {std::string(), std::string("a b"), std::string("a/b"), std::string("Zoë"), std::string(65, 'x')}) {
    auto r = enrollment_path(s, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "configuration error: invalid enrollment label '" + bad + "': only [a-zA-Z0-9._-] allowed");
  }
  EXPECT_EQ(*enrollment_path(s, ".."), dir() / "...toml");
}

TEST_F(Store, SaveListRemoveRoundTrip) {
  EXPECT_TRUE(list_enrollments(s)->empty());  // no directory yet
  auto p = save_enrollment(s, sample("zed"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, dir() / "zed.toml");
  ASSERT_TRUE(save_enrollment(s, sample("amy")));
  auto amy = sample("amy");
  amy.embedding.values = {1.0f};
  ASSERT_TRUE(save_enrollment(s, amy));  // replaces
  EXPECT_EQ(*load_from(s, dir() / "amy.toml"), amy);
  // A voiceprint identifies a person: only its owner reads it, and no temporary stays behind.
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 2);

  auto list = list_enrollments(s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "amy");
  EXPECT_EQ((*list)[0].model_id, "fbank-stats-v1");
  EXPECT_EQ((*list)[1].path, dir() / "zed.toml");

  EXPECT_TRUE(remove_enrollment(s, "zed"));
  EXPECT_TRUE(remove_enrollment(s, "zed"));  // already gone
  EXPECT_EQ(list_enrollments(s)->size(), 1u);
  EXPECT_EQ(remove_enrollment(s, "a b").error().message(),
            "configuration error: invalid enrollment label 'a b': only [a-zA-Z0-9._-] allowed");
}

TEST_F(Store, ListingSkipsWhatIsNotAVoiceprint) {
  put("a.toml", "label = \"a\"\n");
  put("b.TOML", "label = \"b\"\n");
  put("c.txt", "label = \"c\"\n");
  put("d.toml", "label = \n");
  put("e.toml", "label = \"a\"\nlabel = \"a\"\n");  // a key twice
  put("inner.toml", "label = \"0first\"\n[embedding]\nmodel = \"m\"\n");
  auto list = list_enrollments(s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "0first");  // listed under the label inside the file
  EXPECT_EQ((*list)[0].path, dir() / "inner.toml");
  EXPECT_EQ((*list)[1].label, "a");
  EXPECT_EQ((*list)[1].model_id, "");
}

TEST_F(Store, SaveCreatesTheDirectoryThenChecksTheLabel) {
  EXPECT_EQ(save_enrollment(s, sample("bad label")).error().message(),
            "configuration error: invalid enrollment label 'bad label': only [a-zA-Z0-9._-] allowed");
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
}

TEST(StoreWithoutHome, EveryStoreOperationNeedsAHome) {
  gax_services::Services s =
      gax_services::test_services({gax_testing::ManualClock::make(), nullptr, {}, {{"GAX_HOME", ""}}});
  const std::string no_home = "configuration error: no GAX_HOME/HOME/USERPROFILE set; cannot resolve enrollment dir";
  EXPECT_EQ(enrollment_dir(s).error().message(), no_home);
  EXPECT_EQ(list_enrollments(s).error().message(), no_home);
  EXPECT_EQ(remove_enrollment(s, "ok").error().message(), no_home);
  EXPECT_EQ(save_enrollment(s, {"ok", {}}).error().message(), no_home);
  // The label is checked before the home is looked for.
  EXPECT_EQ(remove_enrollment(s, "").error().message(),
            "configuration error: invalid enrollment label '': only [a-zA-Z0-9._-] allowed");
}

}  // namespace
}  // namespace gax_voice
