/*
 * Checks the layout of the ids, then that randomness is not repeated within a thread, between
 * threads or across a fork. The fork tests share one helper that draws in a child and pipes the
 * bytes back, so that the parent can draw afterwards and compare.
 */
#include "gax_base/id.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <set>
#include <thread>

#include "gax_base/random.hpp"

namespace gax_base {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidV4, HasTheVersion4LayoutInLowerCase) {
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(is_lower_hex(u[k])) << u;
      }
    }
    // Byte 6 follows 12 digits and two hyphens, so its high digit is at 14; byte 8 follows 16
    // digits and three hyphens, at 19. Variant bits 10xx leave only 8, 9, a or b there.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST(UuidV4, FormatsGivenBytes) {
  std::array<std::uint8_t, 16> b{};
  // 17 is 0x11, so byte i shows its own digit twice: 10 gives 170, "aa". A misplaced byte or
  // hyphen is then plain to see.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid(b), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UuidV4, BytesCarryVersionAndVariantBits) {
  for (int i = 0; i < 100; ++i) {
    const auto b = uuid_v4_bytes();
    EXPECT_EQ(b[6] & 0xF0, 0x40);
    EXPECT_EQ(b[8] & 0xC0, 0x80);
  }
}

TEST(ShortId, TwelveLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = short_id();
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) EXPECT_TRUE(is_lower_hex(c)) << id;
    seen.insert(id);
  }
  // The six bytes used come before the version and variant bytes, so all 48 bits are random and a
  // repeat among 1000 is very unlikely.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, FillsBuffersAndVaries) {
  std::vector<std::uint8_t> a(64), b(64);
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  fill_random(std::span<std::uint8_t>{});  // an empty buffer is a no-op
  std::set<std::uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(random_u64());
  EXPECT_EQ(values.size(), 100u);
}

TEST(UuidV4, ManyIdsFromOneThreadAndFromSeveralAreAllDistinct) {
  // Far more ids than one batch of randomness holds, from this thread and from others at once.
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) seen.insert(uuid_v4());
  // Sized before the threads start and not resized after, so the captured references stay good;
  // each thread appends only to its own vector and needs no lock.
  std::vector<std::vector<std::string>> per_thread(3);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(uuid_v4());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : per_thread) seen.insert(out.begin(), out.end());
  EXPECT_EQ(seen.size(), 5000u + 3u * 2000u);
}

// 16 bytes drawn by `draw` in a forked child, read back through a pipe; nullopt when the child
// failed.
template <class Draw>
std::optional<std::array<std::uint8_t, 16>> drawn_in_forked_child(Draw draw) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const std::array<std::uint8_t, 16> b = draw();
    const bool ok = ::write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 16> child{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. With the parent's write end already closed, a
  // child that dies without writing ends the loop instead of blocking it.
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (got != child.size()) return std::nullopt;
  return child;
}

TEST(UuidV4, AForkedChildNeverRepeatsItsParentsIds) {
  (void)uuid_v4();  // the parent now holds unused randomness that the child inherits
  // The child draws from its own copy of memory, so the parent's state does not move. The parent's
  // draw below therefore starts from the same inherited point, and would be equal if the child had
  // used those bytes.
  const auto child = drawn_in_forked_child([] { return uuid_v4_bytes(); });
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(uuid_v4_bytes(), *child);
  EXPECT_EQ((*child)[6] & 0xF0, 0x40);
}

TEST(Random, AForkedChildNeverRepeatsItsParentsNextBytes) {
  std::array<std::uint8_t, 8> prime{};
  fill_random(prime);  // the parent now holds a batch of unused bytes that the child inherits
  const auto draw = [] {
    std::array<std::uint8_t, 16> b{};
    fill_random(b);
    return b;
  };
  const auto child = drawn_in_forked_child(draw);
  ASSERT_TRUE(child.has_value());
  EXPECT_NE(draw(), *child);
}

}  // namespace
}  // namespace gax_base
