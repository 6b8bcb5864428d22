#include "gax_engine/tools/internal/read_ledger.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gax_engine::tools {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
using Ranges = std::vector<LineRange>;

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

struct LedgerFixture : ::testing::Test {
  SessionReadLedgers sessions;
  std::shared_ptr<ReadLedger> ledger = sessions.ledger_for(std::nullopt);
};

TEST_F(LedgerFixture, CheckDistinguishesUnreadStalePartialAndFull) {
  const std::string v1 = lines(3), v2 = lines(4);
  EXPECT_EQ(ledger->check("f.txt", v1), ReadCheck::Unread);
  EXPECT_FALSE(ledger->record_lines("f.txt", v1, 0, 1, 3));
  EXPECT_EQ(ledger->check("f.txt", v1), ReadCheck::Partial);
  EXPECT_TRUE(ledger->record_lines("f.txt", v1, 1, 3, 3));
  EXPECT_EQ(ledger->check("f.txt", v1), ReadCheck::Full);
  // Changed content is stale, even after a full read, and shows no seen lines.
  EXPECT_EQ(ledger->check("f.txt", v2), ReadCheck::Stale);
  EXPECT_TRUE(ledger->lines_seen("f.txt", v2).empty());
  // The first read of the new content starts from nothing.
  EXPECT_FALSE(ledger->record_lines("f.txt", v2, 3, 4, 4));
  EXPECT_EQ(ledger->lines_seen("f.txt", v2), (Ranges{{3, 4}}));
}

TEST_F(LedgerFixture, RecordLinesMergesTouchingRangesOnly) {
  const std::string c = lines(20);
  EXPECT_FALSE(ledger->record_lines("a", c, 0, 10, 20));
  EXPECT_TRUE(ledger->record_lines("a", c, 10, 20, 20));
  EXPECT_EQ(ledger->lines_seen("a", c), (Ranges{{0, kMax}}));

  EXPECT_FALSE(ledger->record_lines("b", c, 11, 20, 20));
  EXPECT_FALSE(ledger->record_lines("b", c, 0, 10, 20));
  EXPECT_EQ(ledger->lines_seen("b", c), (Ranges{{0, 10}, {11, 20}}));
  // An empty range adds nothing but still reports coverage.
  EXPECT_FALSE(ledger->record_lines("b", c, 5, 5, 20));
  EXPECT_EQ(ledger->record_for("b")->seen_lines, (Ranges{{0, 10}, {11, 20}}));
  EXPECT_FALSE(ledger->record_lines("b", c, 9, 3, 20));
  EXPECT_TRUE(ledger->record_lines("b", c, 8, 12, 20));
}

TEST_F(LedgerFixture, EmptyContentCountsAsReadFromLineZero) {
  EXPECT_TRUE(ledger->record_lines("e", "", 0, 0, 0));
  auto rec = ledger->record_for("e");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->full_read);
  EXPECT_TRUE(rec->seen_lines.empty());
  EXPECT_FALSE(ledger->record_lines("e2", "", 1, 1, 0));
  EXPECT_EQ(ledger->check("e2", ""), ReadCheck::Partial);
}

TEST_F(LedgerFixture, RecordSeenClampsEndsAndReplacesTheRecord) {
  const std::string c = lines(30);
  ledger->record("r", c, true);
  ledger->record_seen("r", c, {{0, 50}});
  EXPECT_EQ(ledger->check("r", c), ReadCheck::Full);

  ledger->record_seen("r", c, {{5, 7}, {2, 4}, {4, 5}});
  EXPECT_EQ(ledger->check("r", c), ReadCheck::Partial);
  EXPECT_EQ(ledger->lines_seen("r", c), (Ranges{{2, 7}}));
}

TEST_F(LedgerFixture, RecordResetsToGivenState) {
  const std::string c = lines(2);
  ledger->record_lines("p", c, 0, 1, 2);
  ledger->record("p", c, false);
  EXPECT_EQ(ledger->check("p", c), ReadCheck::Partial);
  EXPECT_TRUE(ledger->lines_seen("p", c).empty());
  ledger->record("p", c, true);
  EXPECT_EQ(ledger->check("p", c), ReadCheck::Full);
}

TEST(ReadLedgerKeys, NormaliseLexically) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"a/./b//", "a/b"},
      {"a/b", "a/b"},
      {"./notes.txt", "notes.txt"},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//x/./y", "/x/y"},
      {"a/../b", "a/../b"},
      {"x/../a/b", "x/../a/b"},
      {"./.", "."},
      {"\xff/a", "\xEF\xBF\xBD/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadLedger::normalize_key(c.path), c.key) << c.path;

  SessionReadLedgers sessions;
  auto ledger = sessions.ledger_for(std::nullopt);
  ledger->record("./notes.txt", "x", true);
  EXPECT_EQ(ledger->check("notes.txt", "x"), ReadCheck::Full);
  EXPECT_EQ(ledger->check("a/../notes.txt", "x"), ReadCheck::Unread);
}

TEST(ReadLedgerHash, IsStableAndContentSensitive) {
  EXPECT_EQ(ReadLedger::hash("abc"), ReadLedger::hash(std::string("abc")));
  // Lengths around the 8-byte block boundary, where the terminator byte changes blocks.
  std::string prev;
  for (std::size_t n = 0; n < 20; ++n) {
    std::string s(n, 'a');
    EXPECT_NE(ReadLedger::hash(s), ReadLedger::hash(s + "a")) << n;
    EXPECT_NE(ReadLedger::hash(s), ReadLedger::hash(s + "\xff")) << n;
  }
}

TEST(SessionReadLedgers, SessionsAreSeparateButShareMutationLocks) {
  SessionReadLedgers sessions;
  auto s1 = sessions.ledger_for("s1");
  auto s2 = sessions.ledger_for("s2");
  auto def = sessions.ledger_for(std::nullopt);
  auto empty = sessions.ledger_for("");
  EXPECT_EQ(s1, sessions.ledger_for("s1"));
  EXPECT_NE(s1, s2);
  EXPECT_NE(empty, def);
  s1->record("f", "x", true);
  EXPECT_EQ(s2->check("f", "x"), ReadCheck::Unread);
  EXPECT_EQ(s1->mutation_lock("f"), s2->mutation_lock("./f"));
  EXPECT_EQ(s1->mutation_lock("f"), def->mutation_lock("f"));
  EXPECT_NE(s1->mutation_lock("f"), s1->mutation_lock("g"));

  SessionReadLedgers other_runtime;
  EXPECT_NE(other_runtime.ledger_for("s1")->mutation_lock("f"), s1->mutation_lock("f"));
}

TEST(SeenRanges, CoverageNeedsOneRange) {
  EXPECT_FALSE(seen_covers({{0, 5}, {5, 9}}, 3, 7));
  EXPECT_TRUE(seen_covers({{0, 9}}, 3, 7));
  EXPECT_TRUE(seen_covers({{3, 7}}, 3, 7));
  EXPECT_FALSE(seen_covers({}, 0, 0));
}

TEST(SeenRanges, ShiftAcrossAnEdit) {
  EXPECT_EQ(shift_seen_lines({{0, 5}, {8, 12}, {20, 30}}, 9, 11, 14),
            (Ranges{{0, 5}, {8, 9}, {14, 15}, {23, 33}, {9, 14}}));
  SessionReadLedgers sessions;
  auto ledger = sessions.ledger_for(std::nullopt);
  const std::string c = lines(40);
  ledger->record_seen("f", c, shift_seen_lines({{0, 5}, {8, 12}, {20, 30}}, 9, 11, 14));
  EXPECT_EQ(ledger->lines_seen("f", c), (Ranges{{0, 5}, {8, 15}, {23, 33}}));

  // Shrinking edit; block not fully seen, so no new lines are added.
  EXPECT_EQ(shift_seen_lines({{0, 3}, {6, 10}}, 2, 5, 3), (Ranges{{0, 2}, {4, 8}}));
  // A fully read record's (0, max) end never wraps.
  EXPECT_EQ(shift_seen_lines({{0, kMax}}, 1, 2, 4), (Ranges{{0, 1}, {4, kMax}, {1, 4}}));
}

TEST(LedgerMessages, Texts) {
  EXPECT_EQ(stale_error("/w/a"), "'/w/a' changed since you last read it \u2014 re-read it and retry");
  EXPECT_EQ(read_first_error("/w/a", "overwriting"),
            "you must read '/w/a' before overwriting it \u2014 call read_file first");
  EXPECT_EQ(full_read_error("/w/a", "appending to"),
            "you must read the full current content of '/w/a' before appending to it \u2014 call read_file without "
            "offset or limit first; if the file is too large for one read, keep reading from the offset each page "
            "names until you have seen every line, or make a unique targeted edit instead");
}

}  // namespace
}  // namespace gax_engine::tools
