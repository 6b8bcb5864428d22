#include <gtest/gtest.h>

#include <future>

#include "gax_engine/tools/internal/agent_basics.hpp"
#include "gax_engine/tools/internal/tool_test_support.hpp"

namespace gax_engine::tools {
namespace {

using gax_engine::testing::slurp;
using gax_engine::testing::TempDir;
using gax_engine::testing::ToolHarness;

constexpr const char* kSixLines = "l1\nl2\nl3\nl4\nl5\nl6\n";

TEST(UnnumberedReadText, AcceptsOnlyExactConsecutiveReadFileLines) {
  struct Case {
    const char* old_text;
    bool ok;
    const char* text;
    std::uint64_t start, end;
  } cases[] = {
      {"     3\tl3\n     4\tl4", true, "l3\nl4", 2, 4},
      {"     3\tl3\n     4\tl4\n", true, "l3\nl4\n", 2, 4},
      {"     1\tl1", true, "l1", 0, 1},
      {"     3\tl3\n     5\tl5", false, "", 0, 0},      // not consecutive
      {"    03\tl3", false, "", 0, 0},                  // leading zero
      {"  3\tl3", false, "", 0, 0},                     // not aligned to six
      {"     +3\tl3", false, "", 0, 0},                 // sign
      {"     0\tl1", false, "", 0, 0},                  // numbers start at 1
      {"     7\tx", false, "", 0, 0},                   // past the end
      {"     3\tl3 ", false, "", 0, 0},                 // text differs
      {"     3 l3", false, "", 0, 0},                   // no tab
      {"      \tl3", false, "", 0, 0},                  // spaces only
      {"99999999999999999999999\tx", false, "", 0, 0},  // over 64 bits
      {"18446744073709551615\tx\n18446744073709551616\ty", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = unnumbered_read_text(kSixLines, c.old_text);
    ASSERT_EQ(r.has_value(), c.ok) << c.old_text;
    if (!c.ok) continue;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
  }
  // A final line feed the file does not have is rejected.
  EXPECT_FALSE(unnumbered_read_text("a\nb", "     2\tb\n").has_value());
  EXPECT_TRUE(unnumbered_read_text("a\nb", "     2\tb").has_value());
  // Seven-digit numbers are written in full.
  std::string big;
  for (int i = 0; i < 1000000; ++i) big += "\n";
  big += "x\n";
  auto r = unnumbered_read_text(big, "1000001\tx\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 1000000u);
}

TEST(PastedLineNumbers, LooksOnlyAtTheBeginning) {
  EXPECT_TRUE(looks_like_pasted_line_number("     12\tanything"));
  EXPECT_TRUE(looks_like_pasted_line_number("7\t"));
  EXPECT_FALSE(looks_like_pasted_line_number("\t12\tx"));
  EXPECT_FALSE(looks_like_pasted_line_number("12 x"));
  EXPECT_FALSE(looks_like_pasted_line_number("12"));
  EXPECT_FALSE(looks_like_pasted_line_number("   \tx"));
  EXPECT_FALSE(looks_like_pasted_line_number("x\n     1\ty"));
}

TEST(IndentationHint, FindsTheOneBlockThatDiffersOnlyInIndentationOrLineEndings) {
  const std::string content = "fn main() {\n    let x = 1;\n    let y = 2;\n}\n";
  auto r = indentation_hint(content, "let x = 1;\nlet y = 2;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, "    let x = 1;\n    let y = 2;");
  EXPECT_EQ(r->start, 1u);
  EXPECT_EQ(r->end, 3u);
  r = indentation_hint(content, "\tlet x = 1;\n\tlet y = 2;\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, "    let x = 1;\n    let y = 2;\n");
  r = indentation_hint("a\r\n  b\r\nc\r\n", "a\n b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, "a\r\n  b");

  EXPECT_FALSE(indentation_hint(content, "let x = 1; \nlet y = 2;"));                     // trailing space differs
  EXPECT_FALSE(indentation_hint("  x\n\tx\n", "x"));                                      // two blocks
  EXPECT_FALSE(indentation_hint(content, "   \n\t"));                                     // only white space
  EXPECT_FALSE(indentation_hint(std::string(5000, 'y') + "\n", std::string(2049, 'y')));  // old_text too long
  std::string thirteen, content13;
  for (int i = 0; i < 13; ++i) thirteen += "k" + std::to_string(i) + "\n", content13 += " k" + std::to_string(i) + "\n";
  EXPECT_FALSE(indentation_hint(content13, thirteen));
  // A block over 4096 bytes is never shown.
  std::string wide_old, wide_content;
  for (int i = 0; i < 3; ++i) wide_old += std::string(600, 'a' + i) + "\n";
  for (int i = 0; i < 3; ++i) wide_content += std::string(1000, ' ') + std::string(600, 'a' + i) + "\n";
  EXPECT_FALSE(indentation_hint(wide_content, wide_old));
}

struct EditFile : ::testing::Test {
  TempDir dir;
  ToolHarness h;
  std::string path(std::string_view rel) { return dir.str(rel); }
  boost::json::value read(std::string_view rel, std::optional<int> offset = {}, std::optional<int> limit = {}) {
    boost::json::object p{{"path", path(rel)}};
    if (offset) p["offset"] = *offset;
    if (limit) p["limit"] = *limit;
    return h.ok("read_file", p);
  }
  boost::json::object edit(std::string_view rel, std::string old_text, std::string new_text, bool all = false) {
    boost::json::object p{{"path", path(rel)}, {"old_text", old_text}, {"new_text", new_text}};
    if (all) p["replace_all"] = true;
    return p;
  }
};

TEST_F(EditFile, ReplacesAUniqueOccurrenceAndReportsLineCounts) {
  dir.write("a.rs", "fn a() {}\nfn b() {}\n");
  read("a.rs");
  auto r = h.ok("edit_file", edit("a.rs", "fn b() {}", "fn b() {\n    body();\n}"));
  EXPECT_EQ(gax_json::write(r), gax_json::write(boost::json::object{{"path", path("a.rs")},
                                                                    {"removed_display_line_numbers", false},
                                                                    {"replacements", 1},
                                                                    {"summary", "replaced 1 lines with 3 lines"}}));
  EXPECT_EQ(slurp(dir / "a.rs"), "fn a() {}\nfn b() {\n    body();\n}\n");
  // The ledger follows the edit: a second edit needs no new read.
  h.ok("edit_file", edit("a.rs", "body();", ""));
  EXPECT_EQ(slurp(dir / "a.rs"), "fn a() {}\nfn b() {\n    \n}\n");
  auto del = h.ok("edit_file", edit("a.rs", "fn a() {}\n", ""));
  EXPECT_EQ(del.at("summary").as_string(), "replaced 1 lines with 0 lines");
}

TEST_F(EditFile, RefusalsComeInOrderAndChangeNothing) {
  const auto f = dir.write("f.txt", "x\nx\ny\n");
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "", "z")), read_first_error(f.string(), "editing"));
  EXPECT_EQ(h.err("edit_file", edit("missing.txt", "a", "b")),
            "failed to read file '" + path("missing.txt") + "': No such file or directory");
  read("f.txt", 0, 1);
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "x", "z", true)),
            full_read_error(f.string(), "replacing every occurrence in"));
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "", "z")),
            "old_text must be non-empty \u2014 pass the exact existing text to replace (use write_file to replace a "
            "whole file)");
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "x", "z")),
            "old_text found 2 times in '" + f.string() +
                "' and must match uniquely \u2014 pass `replace_all: true` to replace every occurrence, or add "
                "surrounding context to old_text so it matches one place");
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "nope", "z")), "old_text not found in '" + f.string() + "'");
  dir.write("f.txt", "x\nx\ny\nmore\n");
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "y", "z")), stale_error(f.string()));
  EXPECT_EQ(slurp(f), "x\nx\ny\nmore\n");
  const std::string binary(
      "\x7f"
      "ELF\x00\xff",
      6);
  const auto bin = dir.write("prog", binary);
  EXPECT_EQ(h.err("edit_file", edit("prog", "ELF", "FLE")),
            "failed to read file '" + bin.string() + "': stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(bin), binary);
}

TEST_F(EditFile, ReplaceAllNeedsAFullReadAndReplacesEveryOccurrence) {
  dir.write("f.txt", "ab\nab\nc\n");
  read("f.txt");
  auto params = edit("f.txt", "ab\n", "X\n", true);
  params["replace_all"] = "true";  // not a flag: the unique check applies
  EXPECT_NE(h.err("edit_file", params).find("found 2 times"), std::string::npos);
  auto r = h.ok("edit_file", edit("f.txt", "ab\n", "X\nY\n", true));
  EXPECT_EQ(r.at("replacements").to_number<int>(), 2);
  EXPECT_EQ(r.at("summary").as_string(), "replaced 1 lines with 2 lines");
  EXPECT_EQ(slurp(dir / "f.txt"), "X\nY\nX\nY\nc\n");
  EXPECT_EQ(h.ledger->check(path("f.txt"), slurp(dir / "f.txt")), ReadCheck::Full);
}

TEST_F(EditFile, PartialReadAllowsTargetedEditsAndShiftsSeenLines) {
  std::string content;
  for (int i = 1; i <= 10; ++i) content += "line" + std::to_string(i) + "\n";
  dir.write("f.txt", content);
  read("f.txt", 1, 2);  // lines 2-3 (indexes 1, 2)
  read("f.txt", 6, 2);  // lines 7-8 (indexes 6, 7)
  // A unique edit outside the seen window is allowed.
  h.ok("edit_file", edit("f.txt", "line5\n", "five\nfive-b\nfive-c\n"));
  const std::string now = slurp(dir / "f.txt");
  EXPECT_EQ(h.ledger->lines_seen(path("f.txt"), now), (std::vector<LineRange>{{1, 3}, {8, 10}}));
  // Turning a seen line into three makes the new lines seen and moves the rest down.
  h.ok("edit_file", edit("f.txt", "line2\n", "a\nb\nc\n"));
  EXPECT_EQ(h.ledger->lines_seen(path("f.txt"), slurp(dir / "f.txt")), (std::vector<LineRange>{{1, 5}, {10, 12}}));
}

TEST_F(EditFile, PastedReadFileLinesAreUnnumberedWhenTheirLinesWereSeen) {
  dir.write("f.txt", kSixLines);
  read("f.txt", 2, 2);  // lines 3 and 4
  auto r = h.ok("edit_file", edit("f.txt", "     3\tl3\n     4\tl4\n", "L34\n"));
  EXPECT_TRUE(r.at("removed_display_line_numbers").as_bool());
  EXPECT_EQ(r.at("summary").as_string(), "replaced 2 lines with 1 lines");
  EXPECT_EQ(slurp(dir / "f.txt"), "l1\nl2\nL34\nl5\nl6\n");

  dir.write("g.txt", kSixLines);
  read("g.txt", 2, 2);
  h.ok("edit_file", edit("g.txt", "     3\tl3\n     4\tl4", "L34"));  // no final line feed: keeps line 4's
  EXPECT_EQ(slurp(dir / "g.txt"), "l1\nl2\nL34\nl5\nl6\n");
}

TEST_F(EditFile, PastedLinesNotAllSeenGiveTheLineNumberHint) {
  dir.write("f.txt", kSixLines);
  read("f.txt", 2, 1);  // only line 3
  EXPECT_EQ(h.err("edit_file", edit("f.txt", "     3\tl3\n     4\tl4\n", "x")),
            "old_text not found in '" + path("f.txt") +
                "' \u2014 old_text looks like it includes read_file's line-number prefixes; strip them and retry");
  // replace_all never removes numbers.
  read("f.txt");
  EXPECT_NE(h.err("edit_file", edit("f.txt", "     3\tl3\n", "x", true)).find("line-number prefixes"),
            std::string::npos);
  EXPECT_EQ(slurp(dir / "f.txt"), kSixLines);
}

TEST_F(EditFile, CrlfFilesAcceptLineFeedText) {
  dir.write("w.txt", "one\r\ntwo\r\nthree\r\n");
  read("w.txt");
  auto r = h.ok("edit_file", edit("w.txt", "one\ntwo\n", "1\n2\n"));
  EXPECT_EQ(r.at("summary").as_string(), "replaced 2 lines with 2 lines");
  EXPECT_EQ(slurp(dir / "w.txt"), "1\r\n2\r\nthree\r\n");
  h.ok("edit_file", edit("w.txt", "2\nthree", "II\r\nIII"));  // already CRLF: not doubled
  EXPECT_EQ(slurp(dir / "w.txt"), "1\r\nII\r\nIII\r\n");
  // Text with a carriage return is never adapted.
  EXPECT_NE(h.err("edit_file", edit("w.txt", "1\r\nII\n", "x")).find("old_text not found"), std::string::npos);
}

TEST_F(EditFile, IndentationMismatchShowsTheSeenBlock) {
  dir.write("m.py", "def f():\n    if x:\n        return 1\n");
  read("m.py");
  EXPECT_EQ(h.err("edit_file", edit("m.py", "if x:\n    return 1\n", "pass\n")),
            "old_text not found in '" + path("m.py") +
                "'\nOne block matches after ignoring leading indentation or line endings. No edit was applied. "
                "Inspect this block and retry with exact old_text, preserving the intended indentation in "
                "new_text.\n----- exact existing block -----\n    if x:\n        return 1\n\n----- end of block -----");
  // Lines the session never saw are not shown.
  dir.write("n.py", "a\n  b\n  c\n");
  read("n.py", 0, 1);
  EXPECT_EQ(h.err("edit_file", edit("n.py", "b\nc", "x")), "old_text not found in '" + path("n.py") + "'");
}

TEST_F(EditFile, EditRightAfterWriteNeedsNoRead) {
  boost::json::object w{{"path", path("new.txt")}, {"content", "alpha beta\n"}};
  h.ok("write_file", w);
  h.ok("edit_file", edit("new.txt", "beta", "gamma"));
  EXPECT_EQ(slurp(dir / "new.txt"), "alpha gamma\n");
}

TEST_F(EditFile, ConcurrentEditsOfOneFileAcrossSessionsDoNotLoseUpdates) {
  std::string content;
  for (int i = 0; i < 16; ++i) content += "slot" + std::to_string(i) + "\n";
  dir.write("shared.txt", content);
  std::vector<std::shared_ptr<ReadLedger>> ledgers;
  for (int i = 0; i < 16; ++i) {
    ledgers.push_back(h.sessions.ledger_for("s" + std::to_string(i)));
    auto r = gax_async::block_on(
        execute_inner(h.sub, "read_file", boost::json::object{{"path", path("shared.txt")}}, ledgers.back()));
    ASSERT_TRUE(r && r->has_value());
  }
  // Every session read the same content; under the shared mutation lock exactly one edit can pass the
  // stale check, all others must be refused rather than overwrite it.
  std::vector<std::future<ToolOutcome>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return gax_async::block_on(execute_inner(
          h.sub, "edit_file", edit("shared.txt", "slot" + std::to_string(i) + "\n", "done\n"), ledgers[i]));
    }));
  }
  int succeeded = 0;
  for (auto& r : runs) {
    auto out = r.get();
    ASSERT_TRUE(out);
    if (*out)
      ++succeeded;
    else
      EXPECT_NE(out->error().find("changed since you last read it"), std::string::npos) << out->error();
  }
  EXPECT_EQ(succeeded, 1);
  const std::string final_text = slurp(dir / "shared.txt");
  EXPECT_EQ(std::count(final_text.begin(), final_text.end(), '\n'), 16);
  EXPECT_NE(final_text.find("done\n"), std::string::npos);
}

}  // namespace
}  // namespace gax_engine::tools
