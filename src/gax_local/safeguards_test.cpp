#include "gax_local/safeguards.hpp"
#include "gax_local/readers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_base/hash.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;

TEST(DiskSpace, RefusalFromDfOutputTable) {
  const std::string head = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    const char* name;
    std::string out;
    std::uint64_t need;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"exactly need + 1 GB", head + "/dev/x 9999999 1 3145728 1% /\n", 2048, std::nullopt},
      {"one MB short", head + "/dev/x 9999999 1 3145728 1% /\n", 2049,
       "not enough disk space: need ~2049 MB (+1 GB free), but only 3072 MB available at /want/dir"},
      {"no second line", head, 5, std::nullopt},
      {"too few fields", head + "/dev/x 1 2\n", 5, std::nullopt},
      {"not a number", head + "/dev/x 1 2 lots 1% /\n", 5, std::nullopt},
      {"saturating need", head + "/dev/x 1 2 3145728 1% /\n", UINT64_MAX,
       "not enough disk space: need ~18446744073709551615 MB (+1 GB free), but only 3072 MB available at /want/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_space_refusal("/want/dir", c.need, c.out), c.refusal) << c.name;
}

TEST(DiskSpace, RealDfOnNearestExistingAncestor) {
  gax_testing::TempDir d;
  auto clock = std::make_shared<gax_testing::ManualClock>();
  auto services = gax_services::test_services({.clock = clock, .home = d.path()});
  const auto missing = d / "not" / "yet" / "there";
  EXPECT_EQ(gax_async::block_on(check_disk_space(*services.processes, missing, 0)), std::nullopt);
  EXPECT_EQ(gax_async::block_on(check_disk_space(*services.processes, missing, 1)), std::nullopt);
  auto refusal = gax_async::block_on(check_disk_space(*services.processes, missing, UINT64_MAX - 2048));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->ends_with("MB available at " + missing.string())) << *refusal;
}

struct Hub {
  gax_testing::TempDir d;
  fs::path hub() const { return d / "hub"; }
  // A blob named by `name` holding `content`, linked from the snapshot and from the model dir.
  fs::path blob(const std::string& name, const std::string& content, const std::string& file) {
    auto b = d.write("hub/models--org--m/blobs/" + name, content);
    d.mkdir("hub/models--org--m/snapshots/rev");
    fs::create_symlink(b, d / "hub/models--org--m/snapshots/rev" / file);
    d.mkdir("model");
    fs::create_symlink(d / "hub/models--org--m/snapshots/rev" / file, d / "model" / file);
    return b;
  }
};

TEST(VerifyCacheFile, VerdictsTable) {
  Hub h;
  const std::string good = "good weights";
  auto good_blob = h.blob(gax_base::sha256_hex(good), good, "good.gguf");
  auto bad_blob = h.blob(gax_base::sha256_hex("other"), "tampered", "bad.gguf");
  auto short_blob = h.blob("abc123", "x", "small.json");
  h.d.write("model/plain.txt", "x");
  h.d.write("model/empty", "");
  fs::create_symlink(h.d / "nowhere", h.d / "model/dangling");
  ASSERT_EQ(::mkfifo((h.d / "model/pipe").c_str(), 0600), 0);
  EXPECT_EQ(verify_cache_file(h.d / "model/good.gguf"), CacheFileCheck::Verified);
  EXPECT_EQ(verify_cache_file(h.d / "model/bad.gguf"), CacheFileCheck::Corrupt);
  EXPECT_EQ(verify_cache_file(h.d / "model/small.json"), CacheFileCheck::Unverifiable);
  EXPECT_EQ(verify_cache_file(h.d / "model/plain.txt"), CacheFileCheck::Unverifiable);
  EXPECT_EQ(verify_cache_file(h.d / "model/empty"), CacheFileCheck::Corrupt);
  EXPECT_EQ(verify_cache_file(h.d / "model/dangling"), CacheFileCheck::Corrupt);
  EXPECT_EQ(verify_cache_file(h.d / "model/pipe"), CacheFileCheck::Corrupt);
  (void)good_blob;
  (void)bad_blob;
  (void)short_blob;
}

TEST(Purge, DeletesCorruptLinksAndOnlyHubBlobs) {
  Hub h;
  const std::string good = "good weights";
  auto good_blob = h.blob(gax_base::sha256_hex(good), good, "good.gguf");
  auto bad_blob = h.blob(gax_base::sha256_hex("other"), "tampered", "bad.gguf");
  h.blob("abc123", "x", "small.json");
  fs::create_symlink(h.d / "nowhere", h.d / "model/dangling");
  h.d.mkdir("elsewhere-dir");
  fs::create_directory_symlink(h.d / "elsewhere-dir", h.d / "model/dirlink");
  // A corrupt "blob" outside the hub cache: the link goes, the file it points to stays.
  auto outside = h.d.write("outside/blobs/" + gax_base::sha256_hex("x"), "not x");
  fs::create_symlink(outside, h.d / "model/outside.gguf");
  h.d.write("model/sub/empty.bin", "");

  EXPECT_EQ(purge_corrupt_cache_files(h.d / "model", h.hub()), 5u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.d / "model/bad.gguf")));
  EXPECT_FALSE(fs::exists(bad_blob));
  EXPECT_TRUE(fs::exists(good_blob));
  EXPECT_TRUE(fs::exists(h.d / "model/good.gguf"));
  EXPECT_TRUE(fs::exists(h.d / "model/small.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.d / "model/dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.d / "model/dirlink")));
  EXPECT_TRUE(fs::is_directory(h.d / "elsewhere-dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.d / "model/outside.gguf")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(h.d / "model/sub/empty.bin"));
  EXPECT_TRUE(fs::is_directory(h.d / "model/sub"));
  EXPECT_EQ(purge_corrupt_cache_files(h.d / "absent", h.hub()), 0u);
}

TEST(ModelLock, SameKeySerialisesOtherKeysDoNot) {
  auto a1 = gax_async::block_on(acquire_model_lock("model-a"));
  // Another key is free while model-a is held.
  auto b = gax_async::block_on(acquire_model_lock("model-b"));
  EXPECT_TRUE(static_cast<bool>(b));
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto a2 = gax_async::block_on(acquire_model_lock("model-a"));
    second = true;
  });
  // The second holder of model-a waits for the first.
  EXPECT_FALSE(gax_testing::eventually([&] { return second.load(); }, std::chrono::milliseconds(100)));
  a1.unlock();
  EXPECT_TRUE(gax_testing::eventually([&] { return second.load(); }));
  t.join();
}

}  // namespace
}  // namespace gax_local
