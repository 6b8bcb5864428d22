// Reading caller-named files: only regular ones, never waiting on a FIFO or a device, under a cap,
// stopping between chunks.
#include "gax_base/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stop_token>

#include "gax_testing/temp_dir.hpp"

namespace gax_base {
namespace {

namespace fs = std::filesystem;
using gax_testing::TempDir;

void write_bytes(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(RegularFile, ReadsARegularFileWholeAndNothingWhenMissing) {
  TempDir dir;
  const std::string big(300 * 1024 + 7, 'b');  // several chunks and a short last one
  write_bytes(dir / "big", big);
  write_bytes(dir / "empty", "");
  auto whole = read_regular_file(dir / "big");
  ASSERT_TRUE(whole.has_value() && whole->has_value()) << whole.error().message();
  EXPECT_EQ(**whole, big);
  auto empty = read_regular_file(dir / "empty");
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");
  auto missing = read_regular_file(dir / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(RegularFile, RefusesFifosDevicesAndDirectoriesWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  // A FIFO with no writer: a blocking open or read would wait for ever.
  for (const fs::path& p : {dir / "fifo", dir / "fifo-link", fs::path("/dev/zero"), dir / "zero-link", dir.path()}) {
    auto r = read_regular_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().kind, OsErrorKind::invalid_input) << p;
    EXPECT_EQ(r.error().text, "not a regular file: " + p.string());
  }
}

TEST(RegularFile, FollowsLinksToRegularFilesOnlyWhenAsked) {
  TempDir dir;
  write_bytes(dir / "target", "x\n");
  fs::create_symlink(dir / "target", dir / "link");
  auto followed = read_regular_file(dir / "link");
  ASSERT_TRUE(followed.has_value() && followed->has_value());
  EXPECT_EQ(**followed, "x\n");
  auto refused = read_regular_file(dir / "link", {.follow_links = false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_os(ELOOP)) << refused.error().message();
}

TEST(RegularFile, AFileOverTheCapIsRefusedAndOneAtItIsRead) {
  TempDir dir;
  write_bytes(dir / "at", std::string(1000, 'a'));
  write_bytes(dir / "over", std::string(1001, 'a'));
  auto at = read_regular_file(dir / "at", {.max_bytes = 1000});
  ASSERT_TRUE(at.has_value() && at->has_value());
  EXPECT_EQ((*at)->size(), 1000u);
  auto over = read_regular_file(dir / "over", {.max_bytes = 1000});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "too large to read: " + (dir / "over").string() + " holds more than 1000 bytes");
}

TEST(RegularFile, TheCapHoldsForAFileWhoseSizeSaysLess) {
  // A file of /proc states a size of 0 and holds more: the count of bytes read is what is capped.
  auto status = read_regular_file("/proc/self/status", {.max_bytes = 16});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "too large to read: /proc/self/status holds more than 16 bytes");
  auto whole = read_regular_file("/proc/self/status");
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_NE((*whole)->find("Name:"), std::string::npos);
}

TEST(RegularFile, AStopRequestEndsTheRead) {
  TempDir dir;
  write_bytes(dir / "f", std::string(200 * 1024, 'f'));
  std::stop_source source;
  source.request_stop();
  auto r = read_regular_file(dir / "f", {.stop = source.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read stopped: " + (dir / "f").string());
}

TEST(RegularFile, ReadsFromAnOffsetOfAnOpenFile) {
  TempDir dir;
  write_bytes(dir / "f", "headerBODY");
  auto file = open_regular_file(dir / "f");
  ASSERT_TRUE(file.has_value() && file->has_value());
  auto body = read_regular_bytes(**file, dir / "f", {.max_bytes = 4}, 6);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "BODY");
  auto past = read_regular_bytes(**file, dir / "f", {.max_bytes = 3}, 6);
  EXPECT_FALSE(past.has_value());
}

TEST(RegularFile, ReadsAPieceAtAnOffsetStraightIntoTheCallersBuffer) {
  TempDir dir;
  std::string bytes(200 * 1024, 'x');  // the piece spans several chunks
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_bytes(dir / "f", bytes);
  auto file = open_regular_file(dir / "f");
  ASSERT_TRUE(file.has_value() && file->has_value());
  std::string into(150 * 1024, '\0');
  auto n = read_regular_at(**file, dir / "f", {}, 7, into);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, into.size());
  EXPECT_EQ(into, bytes.substr(7, into.size()));
  // Where the file ends the read is short; past its end it reads nothing.
  std::string tail(100, '\0');
  EXPECT_EQ(read_regular_at(**file, dir / "f", {}, bytes.size() - 10, tail).value(), 10u);
  EXPECT_EQ(tail.substr(0, 10), bytes.substr(bytes.size() - 10));
  EXPECT_EQ(read_regular_at(**file, dir / "f", {}, bytes.size() + 5, tail).value(), 0u);
  std::stop_source source;
  source.request_stop();
  auto stopped = read_regular_at(**file, dir / "f", {.stop = source.get_token()}, 0, into);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text, "read stopped: " + (dir / "f").string());
}

}  // namespace
}  // namespace gax_base
