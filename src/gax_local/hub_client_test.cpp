#include "gax_local/hub_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gax_http/client.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/readiness.hpp"
#include "gax_local/safeguards.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using testing::StubHub;

HubClient client_for(const StubHub& hub, const fs::path& cache, std::optional<std::string> token = std::nullopt,
                     HubLimits limits = {}) {
  gax_http::Limits l;
  l.timeout = std::chrono::minutes(10);
  return HubClient(hf_cache::HubSettings{cache, std::move(token), hub.url()}, *gax_http::make_client(l), limits);
}

bool no_blob_or_snapshot(const fs::path& repo_dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(repo_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    // A killed fetch's temporary (".<key>.incomplete.tmp-<hex>") is left for a later fetch to sweep.
    if (it->path().parent_path().filename() == "blobs" && name.find(".incomplete") == std::string::npos) return false;
    if (it->is_symlink()) return false;
  }
  return true;
}

TEST(HubClient, DownloadsIntoBlobsAndSnapshotsThenServesFromCache) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("org/m", "sub/weights.bin", std::string(200000, 'w'));
  auto client = client_for(hub, d / "hub");
  EXPECT_FALSE(client.cached("org/m", "sub/weights.bin").has_value());
  auto got = client.get_blocking("org/m", "sub/weights.bin", false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto repo = d / "hub" / "models--org--m";
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(*got, repo / "snapshots" / commit / "sub/weights.bin");
  EXPECT_EQ(fs::read_symlink(*got), fs::path("../../../blobs") / gax_base::sha256_hex(std::string(200000, 'w')));
  EXPECT_EQ(gax_testing::read_file(repo / "refs" / "main"), commit);
  EXPECT_EQ(verify_cache_file(*got), CacheFileCheck::Verified);
  // Served again from the cache, without a request; a forced download asks again.
  EXPECT_EQ(client.cached("org/m", "sub/weights.bin"), *got);
  ASSERT_TRUE(client.get_blocking("org/m", "sub/weights.bin", false).has_value());
  EXPECT_EQ(hub.gets("org/m", "sub/weights.bin"), 1);
  ASSERT_TRUE(client.get_blocking("org/m", "sub/weights.bin", true).has_value());
  EXPECT_EQ(hub.gets("org/m", "sub/weights.bin"), 2);
}

TEST(HubClient, BadRepliesLeaveNothingInPlace) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("org/m", "hash.bin", StubHub::File{.content = "abc", .announced_sha = gax_base::sha256_hex("xyz")});
  hub.put("org/m", "size.bin", StubHub::File{.content = "abc", .announced_size = 10});
  hub.put("org/m", "cut.bin", StubHub::File{.content = std::string(4096, 'c'), .truncate = true});
  auto client = client_for(hub, d / "hub");
  struct Case {
    const char* file;
    std::optional<LocalError::Kind> kind;  // none: a cut transfer reads as either, by where it is cut
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"hash.bin", LocalError::Kind::integrity, "hash mismatch: expected sha256 "},
      {"size.bin", LocalError::Kind::integrity, "size mismatch: expected 10 bytes, received 3"},
      {"cut.bin", std::nullopt, ""},
      {"absent.bin", LocalError::Kind::status, "404 Not Found"},
      {"../escape", LocalError::Kind::bad_path, "invalid file path in repository: ../escape"},
  };
  for (const auto& c : cases) {
    auto got = client.get_blocking("org/m", c.file, false);
    ASSERT_FALSE(got.has_value()) << c.file;
    if (c.kind) {
      EXPECT_EQ(got.error().kind, *c.kind) << c.file << ": " << got.error().message();
    }
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << c.file << ": " << got.error().message();
  }
  EXPECT_TRUE(no_blob_or_snapshot(d / "hub" / "models--org--m"));
  EXPECT_FALSE(fs::exists(d / "hub" / "models--org--m" / "refs" / "main"));
}

TEST(HubClient, TokenIsSentAsBearer) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("private/m", "f", "data");
  hub.require_token("private/m", "hf_tok");
  auto anonymous = client_for(hub, d / "hub");
  auto refused = anonymous.get_blocking("private/m", "f", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LocalError::status("401 Unauthorized"));
  auto with_token = client_for(hub, d / "hub", "hf_tok");
  EXPECT_TRUE(with_token.get_blocking("private/m", "f", false).has_value());
}

TEST(HubClient, StalledConnectionsEndAtTheirLimits) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("org/m", "slow.bin", StubHub::File{.content = std::string(100000, 's'), .stall = true});
  hub.put("org/m", "mute.bin", StubHub::File{.content = "m", .stall_before_headers = true});
  // Each case tightens one limit only, so a busy machine cannot trip the other.
  auto idle_client =
      client_for(hub, d / "hub", std::nullopt, HubLimits{std::chrono::seconds(30), std::chrono::milliseconds(300)});
  auto slow = idle_client.get_blocking("org/m", "slow.bin", false);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), LocalError::transfer("no data for 300 ms"));
  auto connect_client =
      client_for(hub, d / "hub", std::nullopt, HubLimits{std::chrono::milliseconds(300), std::chrono::seconds(30)});
  auto mute = connect_client.get_blocking("org/m", "mute.bin", false);
  ASSERT_FALSE(mute.has_value());
  EXPECT_EQ(mute.error(), LocalError::transfer("no reply within 300 ms"));
  EXPECT_TRUE(no_blob_or_snapshot(d / "hub" / "models--org--m"));
  hub.server().stop();
}

TEST(HubClient, TransferLimitsFollowTheServicesClock) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("org/m", "slow.bin", StubHub::File{.content = std::string(100000, 's'), .stall = true});
  hub.put("org/m", "mute.bin", StubHub::File{.content = "m", .stall_before_headers = true});
  auto clock = gax_testing::ManualClock::make();
  auto on_clock = [&](HubLimits limits) {
    gax_http::Limits l;
    l.timeout = std::chrono::minutes(10);
    return HubClient(hf_cache::HubSettings{d / "hub", std::nullopt, hub.url()}, *gax_http::make_client(l), limits, {},
                     nullptr, clock);
  };
  // A mute server: the first-byte limit passes on the clock alone, never in real time.
  auto mute_client = on_clock(HubLimits{std::chrono::seconds(5), std::chrono::hours(1)});
  auto mute = std::async(std::launch::async, [&] { return mute_client.get_blocking("org/m", "mute.bin", false); });
  ASSERT_TRUE(gax_testing::eventually([&] {
    clock->advance(std::chrono::seconds(1));
    return mute.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto m = mute.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), LocalError::transfer("no reply within 5000 ms"));

  // A server that stops mid-body: once its first bytes reached the temporary, the idle limit
  // passes on the clock.
  auto idle_client = on_clock(HubLimits{std::chrono::hours(1), std::chrono::seconds(2)});
  auto slow = std::async(std::launch::async, [&] { return idle_client.get_blocking("org/m", "slow.bin", false); });
  const auto blobs = d / "hub" / "models--org--m" / "blobs";
  ASSERT_TRUE(gax_testing::eventually([&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(blobs, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().find(".incomplete.tmp-") != std::string::npos && it->file_size(ec) > 0)
        return true;
    return false;
  }));
  ASSERT_TRUE(gax_testing::eventually([&] {
    clock->advance(std::chrono::seconds(1));
    return slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto r = slow.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LocalError::transfer("no data for 2000 ms"));
  EXPECT_TRUE(no_blob_or_snapshot(d / "hub" / "models--org--m"));
  hub.server().stop();
}

TEST(HubClient, ConcurrentFetchersOfOneFileDownloadItOnce) {
  StubHub hub;
  gax_testing::TempDir d;
  hub.put("org/m", "big.bin", std::string(1 << 20, 'b'));
  // Separate clients, each with its own lock-file descriptor, as separate processes have.
  std::vector<std::thread> threads;
  std::vector<std::expected<fs::path, LocalError>> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = client_for(hub, d / "hub").get_blocking("org/m", "big.bin", false); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(hub.gets("org/m", "big.bin"), 1);
}

// The child side of the kill test: fetches a file the hub stalls half-way, so the process dies
// holding the file's lock with a partial download on disk.
TEST(HubClientCrashChild, FetchUntilKilled) {
  const char* cache = gax_testing::crash_child_env("GAX_HUB_CACHE");
  const char* url = gax_testing::crash_child_env("GAX_HUB_URL");
  if (!cache || !url) GTEST_SKIP() << "run by HubClient.KilledFetchLeavesNoCorruptFileAndNoLock";
  gax_testing::crash_report("READY");
  std::thread watcher([cache] {
    const auto tmp_dir = fs::path(cache) / "models--org--m" / "blobs";
    gax_testing::eventually(
        [&] {
          std::error_code ec;
          for (auto& e : fs::directory_iterator(tmp_dir, ec))
            if (e.path().filename().string().find(".incomplete.tmp-") != std::string::npos &&
                fs::file_size(e.path(), ec) > 0)
              return true;
          return false;
        },
        std::chrono::seconds(30));
    gax_testing::crash_report("midway 1");
  });
  gax_http::Limits l;
  HubClient client(hf_cache::HubSettings{cache, std::nullopt, std::string(url)}, *gax_http::make_client(l),
                   HubLimits{std::chrono::seconds(60), std::chrono::seconds(60)});
  (void)client.get_blocking("org/m", "w.bin", false);
  watcher.join();
}

TEST(HubClient, KilledFetchLeavesNoCorruptFileAndNoLock) {
  StubHub hub;
  gax_testing::TempDir d;
  const std::string content(300000, 'k');
  hub.put("org/m", "w.bin", StubHub::File{.content = content, .stall = true});
  auto r = gax_testing::run_crash_child("HubClientCrashChild.FetchUntilKilled",
                                        {{"GAX_HUB_CACHE", d.str("hub")}, {"GAX_HUB_URL", hub.url()}},
                                        std::chrono::milliseconds(1), 2);
  ASSERT_TRUE(r.ready) << r.error;
  ASSERT_EQ(r.acked, std::vector<std::string>{"midway 1"}) << r.error;
  const auto repo = d / "hub" / "models--org--m";
  EXPECT_TRUE(no_blob_or_snapshot(repo));
  // Resumed: the lock is free at once and the file arrives whole.
  hub.put("org/m", "w.bin", content);
  auto client = client_for(hub, d / "hub", std::nullopt,
                           HubLimits{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(5)});
  auto got = client.get_blocking("org/m", "w.bin", false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(verify_cache_file(*got), CacheFileCheck::Verified);
  EXPECT_EQ(gax_testing::read_file(*got), content);
  hub.server().stop();
}

}  // namespace
}  // namespace gax_local
