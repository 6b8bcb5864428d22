#include "gax_engine/tools/internal/agent_basics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <new>
#include <stdexcept>

#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/tools/internal/tool_test_support.hpp"

namespace gax_engine::tools {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace agent_basics_cases {

using gax_engine::testing::J;
using gax_engine::testing::slurp;
using gax_engine::testing::TempDir;
using gax_engine::testing::ToolHarness;

std::string text(const boost::json::value& v) { return gax_json::write(v); }

struct BuiltinTools : ::testing::Test {
  TempDir dir;
  ToolHarness h;
  boost::json::object p(std::string_view rel) { return {{"path", dir.str(rel)}}; }
};

TEST_F(BuiltinTools, OnlyTheSevenExactNamesAreBuiltin) {
  for (auto name : {"Read_File", "read_file ", "read", "", "messaging.send"}) {
    EXPECT_FALSE(is_builtin_tool(name));
    EXPECT_FALSE(h.run(name, J(R"({"path":"x"})")).has_value()) << name;
  }
  for (auto name : {"read_file", "write_file", "edit_file", "find_files", "grep_files", "list_dir", "calculate"})
    EXPECT_TRUE(is_builtin_tool(name));
}

TEST_F(BuiltinTools, RequiredStringsAreCheckedInTableOrder) {
  struct Case {
    const char* tool;
    const char* params;
    const char* error;
  } cases[] = {
      {"read_file", R"({})", "missing 'path' parameter"},
      {"read_file", R"({"path":5})", "missing 'path' parameter"},
      {"read_file", R"([1,2])", "missing 'path' parameter"},
      {"write_file", R"({})", "missing 'path' parameter"},
      {"write_file", R"({"path":"x"})", "missing 'content' parameter"},
      {"write_file", R"({"path":"x","content":null})", "missing 'content' parameter"},
      {"edit_file", R"({"path":"x"})", "missing 'old_text' parameter"},
      {"edit_file", R"({"path":"x","old_text":"a"})", "missing 'new_text' parameter"},
      {"edit_file", R"({"old_text":"a","new_text":"b"})", "missing 'path' parameter"},
      {"find_files", R"({"path":"."})", "missing 'pattern' parameter"},
      {"grep_files", R"({"pattern":7})", "missing 'pattern' parameter"},
      {"calculate", R"({"expression":42})", "missing 'expression' parameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.tool, J(c.params)), c.error) << c.tool << " " << c.params;
}

TEST_F(BuiltinTools, ReadFileNumbersLinesAndReportsSizes) {
  dir.write("a.txt", "alpha\nbeta\r\ngamma");
  auto r = h.ok("read_file", p("a.txt"));
  EXPECT_EQ(text(r), text(boost::json::object{{"content", "     1\talpha\n     2\tbeta\r\n     3\tgamma"},
                                              {"path", dir.str("a.txt")},
                                              {"size_bytes", 17},
                                              {"total_lines", 3}}));
  // Members are kept in key order in the value itself.
  EXPECT_EQ(boost::json::serialize(r).substr(0, 11), R"({"content":)");
}

TEST_F(BuiltinTools, ReadFileWindowsWithOffsetAndLimit) {
  dir.write("three.txt", "one\ntwo\nthree\n");
  struct Case {
    const char* extra;
    const char* content;
  } cases[] = {
      {R"("offset":1,"limit":1)", "     2\ttwo"},
      {R"("offset":10)", ""},
      {R"("limit":0)", ""},
      {R"("offset":2.0,"limit":1)", "     1\tone"},  // a float is no count
      {R"("offset":-1,"limit":"1")", "     1\tone\n     2\ttwo\n     3\tthree"},
      {R"("offset":1,"limit":18446744073709551615)", "     2\ttwo\n     3\tthree"},
  };
  for (const auto& c : cases) {
    auto r = h.ok("read_file", J(R"({"path":")" + dir.str("three.txt") + "\"," + c.extra + "}"));
    EXPECT_EQ(r.at("content").as_string(), c.content) << c.extra;
    EXPECT_EQ(r.at("total_lines").to_number<std::int64_t>(), 3);
    EXPECT_FALSE(r.as_object().contains("truncated"));
  }
}

TEST_F(BuiltinTools, ReadFileByteBudgetCutsAtWholeLinesOrCharacterBoundaries) {
  dir.write("greek.txt", "alpha\nbeta\ngamma\n");
  auto params = p("greek.txt");
  params["max_output_bytes"] = 20;
  auto r = h.ok("read_file", params);
  EXPECT_EQ(r.at("content").as_string(), "     1\talpha");
  EXPECT_EQ(r.at("truncated").as_string(), "showing lines 1-1 of 3; call read_file with offset=1 to read further");

  params["max_output_bytes"] = 24;  // exactly the first two lines plus their joining line feed
  r = h.ok("read_file", params);
  EXPECT_EQ(r.at("content").as_string(), "     1\talpha\n     2\tbeta");
  EXPECT_EQ(r.at("truncated").as_string(), "showing lines 1-2 of 3; call read_file with offset=2 to read further");

  dir.write("solo.txt", "alpha\n");
  params = p("solo.txt");
  params["max_output_bytes"] = 0;
  r = h.ok("read_file", params);
  EXPECT_EQ(r.at("content").as_string(), "");
  EXPECT_EQ(r.at("truncated").as_string(),
            "line 1 is longer than one read can show and was cut after 0 bytes; inspect it with shell (for example "
            "`cut -c` or python), or call read_file with offset=1 to continue after it");
  // The cut line does not count as seen.
  EXPECT_EQ(h.ledger->check(dir.str("solo.txt"), "alpha\n"), ReadCheck::Partial);
  EXPECT_TRUE(h.ledger->lines_seen(dir.str("solo.txt"), "alpha\n").empty());

  // "     1\t" is 7 bytes, then "é" (2 bytes): a budget of 8 would split it.
  dir.write("accent.txt", "\xC3\xA9\xC3\xA9\n");
  auto accent = p("accent.txt");
  accent["max_output_bytes"] = 8;
  r = h.ok("read_file", accent);
  EXPECT_EQ(r.at("content").as_string(), "     1\t");
  EXPECT_NE(r.at("truncated").as_string().find("cut after 7 bytes"), std::string::npos);
}

TEST_F(BuiltinTools, ReadFileFailuresComeFromTheSubstrate) {
  EXPECT_EQ(h.err("read_file", p("missing.txt")),
            "failed to read file '" + dir.str("missing.txt") + "': No such file or directory");
  dir.write("bin.dat", std::string("\x00\xff\xfe", 3));
  EXPECT_EQ(h.err("read_file", p("bin.dat")),
            "failed to read file '" + dir.str("bin.dat") + "': stream did not contain valid UTF-8");
  EXPECT_EQ(h.err("read_file", p("")).substr(0, 19), "failed to read file");
  EXPECT_FALSE(h.ledger->record_for(dir.str("bin.dat")).has_value());
}

TEST_F(BuiltinTools, WriteFileCreatesWithoutReadAndReportsBytes) {
  auto params = p("new/dir/file.txt");
  params["content"] = "hello\n";
  EXPECT_EQ(text(h.ok("write_file", params)),
            text(boost::json::object{{"append", false}, {"bytes_written", 6}, {"path", dir.str("new/dir/file.txt")}}));
  EXPECT_EQ(slurp(dir / "new/dir/file.txt"), "hello\n");

  auto append = p("fresh.txt");
  append["content"] = "abc";
  append["append"] = true;
  EXPECT_EQ(h.ok("write_file", append).at("bytes_written").to_number<std::int64_t>(), 3);
  EXPECT_EQ(slurp(dir / "fresh.txt"), "abc");
}

TEST_F(BuiltinTools, WriteFileRefusesUnreadStaleAndPartiallyReadFiles) {
  const auto file = dir.write("f.txt", "one\ntwo\nthree\n");
  auto overwrite = p("f.txt");
  overwrite["content"] = "new";
  auto append = overwrite;
  append["append"] = true;
  EXPECT_EQ(h.err("write_file", overwrite),
            "you must read '" + file.string() + "' before overwriting it \u2014 call read_file first");
  EXPECT_EQ(h.err("write_file", append),
            "you must read '" + file.string() + "' before appending to it \u2014 call read_file first");

  auto partial = p("f.txt");
  partial["offset"] = 1;
  partial["limit"] = 1;
  h.ok("read_file", partial);
  EXPECT_EQ(h.err("write_file", overwrite), full_read_error(file.string(), "overwriting"));

  h.ok("read_file", p("f.txt"));
  dir.write("f.txt", "changed by someone else\n");
  EXPECT_EQ(h.err("write_file", overwrite), stale_error(file.string()));
  EXPECT_EQ(slurp(file), "changed by someone else\n");

  // Another session has its own ledger.
  h.ok("read_file", p("f.txt"));
  auto other = h.sessions.ledger_for("s2");
  auto r = gax_async::block_on(execute_inner(h.sub, "write_file", overwrite, other));
  ASSERT_TRUE(r && !*r);
}

TEST_F(BuiltinTools, WriteAfterFullReadAppendsAndChainsWithoutRereading) {
  dir.write("log.txt", "a\n");
  h.ok("read_file", p("log.txt"));
  auto append = p("log.txt");
  append["content"] = "b\n";
  append["append"] = true;
  EXPECT_EQ(h.ok("write_file", append).at("bytes_written").to_number<std::int64_t>(), 2);
  EXPECT_EQ(slurp(dir / "log.txt"), "a\nb\n");
  EXPECT_EQ(h.ok("write_file", append).at("append").as_bool(), true);
  auto overwrite = p("log.txt");
  overwrite["content"] = "z";
  h.ok("write_file", overwrite);
  EXPECT_EQ(slurp(dir / "log.txt"), "z");
  // An empty file read once may be overwritten.
  dir.write("empty.txt", "");
  auto r = h.ok("read_file", p("empty.txt"));
  EXPECT_EQ(text(r), text(boost::json::object{
                         {"content", ""}, {"path", dir.str("empty.txt")}, {"size_bytes", 0}, {"total_lines", 0}}));
  auto w = p("empty.txt");
  w["content"] = "x";
  h.ok("write_file", w);
}

TEST_F(BuiltinTools, WriteFileRefusesExistingPathsThatAreNotText) {
  dir.mkdir("adir");
  auto params = p("adir");
  params["content"] = "x";
  EXPECT_EQ(h.err("write_file", params), "cannot modify existing file '" + dir.str("adir") +
                                             "' because it cannot be read as UTF-8: failed to read file '" +
                                             dir.str("adir") + "': Is a directory");
  const std::string binary("\x89PNG\x00\xff", 6);
  dir.write("img.png", binary);
  auto img = p("img.png");
  img["content"] = "x";
  EXPECT_NE(h.err("write_file", img).find("cannot modify existing file"), std::string::npos);
  EXPECT_EQ(slurp(dir / "img.png"), binary);
  // A path below a regular file cannot be inspected.
  dir.write("plain", "x");
  auto below = p("plain/child.txt");
  below["content"] = "x";
  EXPECT_EQ(h.err("write_file", below), "cannot determine whether '" + dir.str("plain/child.txt") +
                                            "' is safe to create: failed to inspect '" + dir.str("plain/child.txt") +
                                            "': Not a directory");
}

TEST_F(BuiltinTools, DevicesAndFifosFailAtOnceWithAClearText) {
  EXPECT_EQ(h.err("read_file", J(R"({"path":"/dev/zero"})")), "failed to read file '/dev/zero': not a regular file");
  const auto fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Were open() to block, nothing would release these calls: the FIFO never gets another end.
  EXPECT_EQ(h.err("read_file", p("pipe")), "failed to read file '" + fifo.string() + "': not a regular file");
  auto params = p("pipe");
  params["content"] = "x";
  EXPECT_EQ(h.err("write_file", params), "cannot modify existing file '" + fifo.string() +
                                             "' because it cannot be read as UTF-8: failed to read file '" +
                                             fifo.string() + "': not a regular file");
  params["old_text"] = "a";
  params["new_text"] = "b";
  EXPECT_EQ(h.err("edit_file", params), "failed to read file '" + fifo.string() + "': not a regular file");
}

// A substrate whose file reads throw, as running out of memory would.
class ThrowingSubstrate : public substrate::LocalSubstrate {
 public:
  ThrowingSubstrate() : LocalSubstrate(::gax_engine::testing::test_processes()) {}
  substrate::Task<substrate::Result<std::string>> read_text(std::string) override { throw std::bad_alloc(); }
  bool is_local() const override { return false; }
  substrate::Task<substrate::Result<substrate::SubstrateCommandOutput>> run_command(std::string,
                                                                                    std::optional<double>) override {
    throw std::runtime_error("no shell");
  }
};

TEST_F(BuiltinTools, NoExceptionEscapesATool) {
  h.sub = std::make_shared<ThrowingSubstrate>();
  EXPECT_EQ(h.err("read_file", p("x")), "read_file failed: out of memory");
  auto params = p("x");
  params["content"] = "y";
  EXPECT_EQ(h.err("write_file", params), "write_file failed: out of memory");
  EXPECT_EQ(h.err("find_files", J(R"({"pattern":"*"})")), "find_files failed: no shell");
  // The mutation lock was released on the way out: the next write of the path is not stuck.
  EXPECT_EQ(h.err("write_file", params), "write_file failed: out of memory");
}

TEST_F(BuiltinTools, FlagsMustBeJsonTrue) {
  dir.write("f.txt", "a");
  h.ok("read_file", p("f.txt"));
  auto params = p("f.txt");
  params["content"] = "b";
  params["append"] = "true";
  EXPECT_EQ(h.ok("write_file", params).at("append").as_bool(), false);
  EXPECT_EQ(slurp(dir / "f.txt"), "b");
  params["append"] = 1;
  h.ok("write_file", params);
  EXPECT_EQ(slurp(dir / "f.txt"), "b");
}

TEST_F(BuiltinTools, CalculateReturnsFloatOrNull) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"2+2", R"({"result":4.0})"},
      {"pi*2", R"({"result":6.283185307179586})"},
      {"sqrt(16) + ln(e)", R"({"result":5.0})"},
      {"e()", R"({"result":2.718281828459045})"},
      {"1/0", R"({"result":null})"},
      {"sqrt(-1)", R"({"result":null})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(h.ok("calculate", boost::json::object{{"expression", c.expr}})), c.want) << c.expr;
}

TEST_F(BuiltinTools, CalculateErrorsCarryTheEvaluatorsDiagnostic) {
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"x + 1", "Undefined(\"x\")"},
      {"sin(1, 2)", "WrongArgs(\"sin: expected one arg\")"},
      {"ln()", "Undefined(\"ln\")"},
      {"sqrt(1, 2)", "Undefined(\"sqrt\")"},
      {std::string(4097, '1'), "TooLong"},
      {std::string(33, '(') + "1" + std::string(33, ')'), "TooDeep"},
      {"1 2", "UnparsedTokensRemaining(\"2\")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.err("calculate", boost::json::object{{"expression", c.expr}}),
              "failed to evaluate expression: " + c.want);
}

}  // namespace agent_basics_cases
}  // namespace
}  // namespace gax_engine::tools
