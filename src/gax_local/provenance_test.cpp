#include "gax_local/provenance.hpp"

#include <gtest/gtest.h>

#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;

TEST(SnapshotRevision, FromCachePaths) {
  EXPECT_EQ(snapshot_revision("/hub/models--org--name/snapshots/abc/sub/file"), "abc");
  EXPECT_EQ(snapshot_revision("/hub/models--org--name/blobs/xyz"), std::nullopt);
  EXPECT_EQ(snapshot_revision("/hub/org/name/snapshots/abc/file"), std::nullopt);
  EXPECT_EQ(snapshot_revision("/hub/models--a/snapshots"), std::nullopt);
  // Only the first "models--" component is tried.
  EXPECT_EQ(snapshot_revision("/models--x/blobs/models--y/snapshots/r/f"), std::nullopt);
}

TEST(RecordDownload, GroupsSortsAndAppendsOneLinePerRepoRevision) {
  gax_testing::TempDir d;
  gax_testing::ManualClock clock;
  d.mkdir("hub");
  FetchNotes notes;
  notes.note_fetched("org/b", "w.gguf", "r1");
  notes.note_fetched("org/a", "z.json", "r2");
  notes.note_fetched("org/a", "a.json", "r2");
  notes.note_fetched("org/a", "a.json", "r2");
  notes.note_fetched("org/a", "skipped", std::nullopt);
  record_download(d / "state", d / "hub" / ".", "model-1", notes.notes(), clock);
  const auto at =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  const auto hub = fs::canonical(d / "hub").string();
  EXPECT_EQ(gax_testing::read_file(provenance_path(d / "state")),
            R"({"at":)" + at +
                R"(,"model_id":"model-1","repo":"org/a","revision":"r2","files":["a.json","z.json"],"hub":")" + hub +
                "\"}\n" + R"({"at":)" + at +
                R"(,"model_id":"model-1","repo":"org/b","revision":"r1","files":["w.gguf"],"hub":")" + hub + "\"}\n");
  // Appended, never rewritten.
  record_download(d / "state", d / "hub", "model-2", {{"org/c", "f", "r"}}, clock);
  const auto text = gax_testing::read_file(provenance_path(d / "state"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(RecordDownload, NothingNotedTouchesNothingAndFailuresAreSwallowed) {
  gax_testing::TempDir d;
  gax_testing::ManualClock clock;
  record_download(d / "state", d / "hub", "m", {}, clock);
  EXPECT_FALSE(fs::exists(d / "state"));
  d.write("state-file", "x");
  record_download(d / "state-file", d / "hub", "m", {{"org/a", "f", "r"}}, clock);
  EXPECT_EQ(gax_testing::read_file(d / "state-file"), "x");
}

}  // namespace
}  // namespace gax_local
