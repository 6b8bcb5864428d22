/*
 * Checks the command-line, output-parsing, proposal and discovery functions on literal input, then
 * runs the whole path of `generate` against a shell script that stands in for the program. The
 * parsing tests build event streams from a few shared event lines, and the proposal tests share
 * one request with three tool definitions. In the run tests the script records what it was given
 * in files next to itself, and the test reads those files after the coroutine has finished. Tables
 * of cases give each case a name, which is printed when it fails.
 */
#include "gax_codex/codex_cli.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "gax_async/coro.hpp"
#include "gax_base/unicode.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace {

using namespace gax_codex;
namespace fs = std::filesystem;
using gax_inference::GenerateRequest;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream is closed at the end of the statement; a script still open for writing
  // could not be executed on Linux. The default permissions leave out execute, which the discovery
  // test uses for its `plain` file.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// ---- Command line ----

TEST(CodexModelSpec, EffortSuffixesAndEmptyModels) {
  // White space is trimmed from the whole source before it is split, so the space after `high`
  // does not keep it from matching a known effort.
  EXPECT_EQ(parse_model_spec(" gpt-5:high ").value(), (ModelSpec{"gpt-5", "high"}));
  // `turbo` is not one of the known efforts, so both colons stay in the model name.
  EXPECT_EQ(parse_model_spec("org:model:turbo").value(), (ModelSpec{"org:model:turbo", std::nullopt}));
  EXPECT_EQ(parse_model_spec("a:b:max").value(), (ModelSpec{"a:b", "max"}));
  EXPECT_EQ(parse_model_spec("m:HIGH").value(), (ModelSpec{"m:HIGH", std::nullopt}));
  EXPECT_EQ(parse_model_spec(":high").error().message(),
            "inference failed: Codex CLI model source has an empty model before its effort suffix");
  EXPECT_EQ(parse_model_spec("  ").error().message(), "inference failed: Codex CLI model source has an empty model");
}

TEST(CodexArgs, TheSandboxedCommandLine) {
  const auto plain = build_args("/tmp/s", ModelSpec{"m", std::nullopt}, 700);
  // Thirty is 13 fixed arguments, 6 `--disable` pairs, 2 `--config` pairs and the closing `-`: 13
  // + 12 + 4 + 1.
  ASSERT_EQ(plain.size(), 30u);
  EXPECT_EQ(std::vector(plain.begin(), plain.begin() + 13),
            (std::vector<std::string>{"exec", "--json", "--ephemeral", "--skip-git-repo-check", "--ignore-user-config",
                                      "--ignore-rules", "--strict-config", "--sandbox", "read-only", "--cd", "/tmp/s",
                                      "--model", "m"}));
  EXPECT_EQ(plain[13], "--disable");
  EXPECT_EQ(plain[24], "standalone_web_search");
  EXPECT_EQ(plain[26], "web_search=\"disabled\"");
  EXPECT_EQ(plain[27], "--config");
  EXPECT_EQ(plain[28],
            "developer_instructions=\"You are serving one GAX text-generation request. Return one final answer. Do not "
            "use tools, delegate, browse, inspect files, or run commands. Keep the final answer within approximately "
            "700 tokens.\"");
  EXPECT_EQ(plain.back(), "-");
  const auto effort = build_args("/tmp/s", ModelSpec{"m", "low"}, 1);
  // An effort adds one more `--config` pair at 29 and 30, ahead of the `-`, which moves to 31.
  ASSERT_EQ(effort.size(), 32u);
  EXPECT_EQ(effort[29], "--config");
  EXPECT_EQ(effort[30], "model_reasoning_effort=\"low\"");
  // An effort holding quotes and control characters stays one TOML string; DEL, which TOML
  // refuses raw in a basic string, is escaped too.
  const auto odd = build_args("/tmp/s", ModelSpec{"m", "a\"b\\c\n\x01\x7f\u00e9"}, 1);
  ASSERT_EQ(odd.size(), 32u);
  EXPECT_EQ(odd[30], "model_reasoning_effort=\"a\\\"b\\\\c\\n\\u0001\\u007F\u00e9\"");
}

TEST(CodexDiagnostic, KeepsTheTrimmedTail) {
  EXPECT_EQ(bounded_diagnostic("  \n oops \n"), "oops");
  std::string big(10000, 'a');
  big += " END  ";
  const auto d = bounded_diagnostic(big);
  // The input has 10006 bytes. The last 4096 are taken first and trimmed after, which removes the
  // two closing spaces and leaves 4094.
  EXPECT_EQ(d.size(), 4096u - 2);
  EXPECT_TRUE(d.ends_with(" END"));
  // A cut inside a character gives one replacement character.
  std::string cut = "\xc3\xa9" + std::string(4095, 'b');
  // The text is 4097 bytes, so keeping 4096 drops the first byte of the two-byte character and
  // leaves its second byte alone.
  EXPECT_TRUE(bounded_diagnostic(cut).starts_with("\ufffd"));
}

// ---- Event stream ----

const std::string kStart = R"({"type":"thread.started","thread_id":"t1"})";
const std::string kTurn = R"({"type":"turn.started"})";
const std::string kMessage = R"({"type":"item.completed","item":{"type":"agent_message","text":"Hello"}})";
const std::string kDone =
    R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":30,"cache_write_input_tokens":20,"output_tokens":7}})";
// The notice is pasted in unescaped, which works because it holds no quote, backslash or control
// character.
const std::string kNotice = std::string(R"({"type":"item.completed","item":{"type":"error","message":")") +
                            std::string(kStartupNotice) + "\"}}";

std::string lines(std::initializer_list<std::string> l) {
  std::string out;
  for (const auto& s : l) out += s + "\n";
  return out;
}

TEST(CodexOutput, AWellFormedRunGivesTextAndUsage) {
  // The plain text line, the empty line, the `item.updated` event and the reasoning item add
  // nothing to the text. The two completed agent messages are joined without a separator, so the
  // space before `world` comes from the event.
  auto out =
      parse_output(lines({"progress text", kStart, "", kTurn, kMessage,
                          R"({"type":"item.updated","item":{"type":"agent_message","text":"ignored"}})",
                          R"({"type":"item.completed","item":{"type":"reasoning","text":"hmm"}})",
                          R"({"type":"item.completed","item":{"type":"agent_message","text":" world"}})", kDone}),
                   4096);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "Hello world");
  // Cached and written tokens are taken out of the prompt count, 100 - 30 - 20 = 50, while the
  // total is the full input plus the output, 100 + 7 = 107. The context window is the argument
  // passed in.
  EXPECT_EQ(out->usage, (Usage{50, 7, 107, 4096, 30, 20}));
  EXPECT_TRUE(out->startup_notices.empty());
  // Cached above the input is clamped, and the written figure to what is left.
  auto clamped = parse_output(
      lines(
          {kStart, kTurn, kMessage,
           R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":150,"cache_write_input_tokens":10,"output_tokens":1}})"}),
      std::nullopt);
  ASSERT_TRUE(clamped);
  // The 150 cached tokens are cut to the input of 100. Nothing is left for the 10 written ones, so
  // they become 0, as does the prompt count, and the total is 100 + 1.
  EXPECT_EQ(clamped->usage, (Usage{0, 1, 101, std::nullopt, 100, 0}));
  // CRLF line ends.
  EXPECT_TRUE(parse_output(kStart + "\r\n" + kTurn + "\r\n" + kMessage + "\r\n" + kDone + "\r\n", 1));
}

// The agent's message quotes model output, which may end inside a surrogate pair or hold bytes
// that are not UTF-8: the event is read with U+FFFD in their place, not dropped.
TEST(CodexOutput, AMessageThatIsNotUnicodeIsReadMended) {
  auto out = parse_output(
      lines({kStart, kTurn, R"({"type":"item.completed","item":{"type":"agent_message","text":"a\ud83d"}})",
             "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"\xC3"
             "b\"}}",
             kDone}),
      4096);
  ASSERT_TRUE(out) << out.error().message();
  // Each damaged place gives one U+FFFD: the lone high surrogate ends the first message and the
  // stray lead byte 0xC3 begins the second. The literal is split before `b` because a hex escape
  // would otherwise take that letter as another digit.
  EXPECT_EQ(out->text,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(CodexOutput, MalformedStreamsAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::string stream;
    std::string error;
  };
  const std::string failed1 = R"({"type":"turn.failed","error":{"message":"first"}})";
  const std::string failed2 = R"({"type":"error","message":"second"})";
  const std::string failed_bare = R"({"type":"turn.failed"})";
  // Several rows hold more than one problem and fix which is reported. A failure event beats a
  // forbidden item, the latest failure message beats an earlier one, and a failure without a
  // message does not erase one already seen. A forbidden type is listed once although it is seen
  // both started and completed. An empty stream is refused for its missing turn, not for its
  // missing thread.
  const std::vector<Case> cases = {
      {"no usage", lines({kStart, kTurn, kMessage, R"({"type":"turn.completed"})"}),
       "Codex CLI completed without token usage; refusing to fabricate accounting"},
      {"forbidden items",
       lines({kStart, kTurn, R"({"type":"item.started","item":{"type":"command_execution"}})",
              R"({"type":"item.completed","item":{"type":"file_change"}})",
              R"({"type":"item.completed","item":{"type":"command_execution"}})", kMessage, kDone}),
       "Codex CLI inference emitted forbidden non-generation items: command_execution, file_change"},
      {"failure wins over forbidden",
       lines({kStart, kTurn, R"({"type":"item.started","item":{"type":"x"}})", failed1, kDone}),
       "Codex CLI turn failed: first"},
      {"last failure message wins", lines({kStart, kTurn, failed1, failed2, failed_bare, kDone}),
       "Codex CLI turn failed: second"},
      {"message-less failure", lines({kStart, kTurn, failed_bare, kDone}),
       "Codex CLI turn failed: failure event did not contain a message"},
      {"two threads", lines({kStart, kStart, kTurn, kMessage, kDone}),
       "Codex CLI inference requires at most one thread; observed 2"},
      {"no turn", lines({kStart, kMessage, kDone}), "Codex CLI inference requires exactly one turn; observed 0"},
      {"not completed", lines({kStart, kTurn, kMessage}),
       "Codex CLI inference requires exactly one completed turn; observed 0"},
      {"no message",
       lines({kStart, kTurn, R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})", kDone}),
       "Codex CLI produced no final agent message"},
      {"notice after the turn started", lines({kStart, kTurn, kNotice, kMessage, kDone}),
       "Codex CLI turn failed: " + std::string(kStartupNotice)},
      {"error item",
       lines({kStart, kTurn, R"({"type":"item.completed","item":{"type":"error","error":{"message":"boom"}}})", kDone}),
       "Codex CLI turn failed: boom"},
      {"nothing", "", "Codex CLI inference requires exactly one turn; observed 0"},
  };
  for (const auto& c : cases) {
    auto out = parse_output(c.stream, 1);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), "inference failed: " + c.error) << c.name;
  }
  // The notice right after the thread started is accepted (once).
  auto noticed = parse_output(lines({kStart, kNotice, kTurn, kMessage, kDone}), 1);
  ASSERT_TRUE(noticed) << noticed.error().message();
  EXPECT_EQ(noticed->startup_notices, std::vector<std::string>{std::string(kStartupNotice)});
  // The allowance is for a single notice: a second one before the turn makes the run fail.
  EXPECT_FALSE(parse_output(lines({kStart, kNotice, kNotice, kTurn, kMessage, kDone}), 1));
}

// ---- Proposals ----

GenerateRequest with_tools(std::optional<std::vector<gax_inference::Message>> messages) {
  GenerateRequest r;
  r.prompt = "What is the weather?";
  r.messages = std::move(messages);
  // The first two definitions show the two accepted shapes, a name at the top or inside
  // `function`. In the third the top-level name is a number; it advertises nothing, and `ghost`
  // must not be picked up from inside it instead.
  r.tools = std::vector<gax_json::Value>{boost::json::parse(R"({"name":"weather","parameters":{}})"),
                                         boost::json::parse(R"({"type":"function","function":{"name":"search"}})"),
                                         boost::json::parse(R"({"name":7,"function":{"name":"ghost"}})")};
  return r;
}

TEST(CodexProposals, ThePromptCarriesTheConversationAsSortedJson) {
  namespace msg = gax_inference::message;
  gax_inference::ToolCall call{"c1", "weather", {{"city", "Oslo"}}};
  msg::Assistant a;
  a.content = "checking";
  a.tool_calls = {call};
  msg::ToolResult tr;
  tr.tool_use_id = "c1";
  tr.content = "sunny";
  tr.provenance = gax_inference::Provenance::external;
  auto r = with_tools(std::vector<gax_inference::Message>{msg::System{"be brief"}, msg::User{"hi"}, a, tr});
  r.params.parallel_tool_calls = false;
  const auto prompt = proposal_prompt(r, std::string("CTX")).value();
  // The instructions end at a blank line and the JSON document starts right after it; the two
  // parts are checked separately.
  const auto split = prompt.find("\n\n{");
  ASSERT_NE(split, std::string::npos);
  EXPECT_TRUE(prompt.starts_with("Generate the next GAX assistant response for the JSON conversation below."));
  EXPECT_TRUE(prompt.substr(0, split).ends_with("No Markdown fences or extra fields."));
  // Keys are sorted at every level, also inside the tool definitions: the second tool was given
  // `type` first and comes out with `function` first. An unset tool choice is written as `auto`,
  // the request's own prompt is not included beside a message list, and the third tool is still
  // sent although it advertises no name.
  EXPECT_EQ(
      prompt.substr(split + 2),
      R"({"context":"CTX","messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},)"
      R"({"content":"checking","role":"assistant","tool_calls":[{"arguments":{"city":"Oslo"},"id":"c1","name":"weather"}]},)"
      R"({"content":"sunny","provenance":"external","role":"tool_result","tool_use_id":"c1"}],)"
      R"("parallel_tool_calls":false,"tool_choice":"auto","tools":[{"name":"weather","parameters":{}},)"
      R"({"function":{"name":"search"},"type":"function"},{"function":{"name":"ghost"},"name":7}]})");

  // No message list, or an empty one: the prompt is the one user message.
  for (auto messages : {std::optional<std::vector<gax_inference::Message>>(),
                        std::optional<std::vector<gax_inference::Message>>(std::vector<gax_inference::Message>{})}) {
    // An empty list is treated like a missing one, so `prompt` becomes the conversation; a missing
    // context is written as null and not left out.
    const auto p = proposal_prompt(with_tools(messages), std::nullopt).value();
    EXPECT_NE(p.find(R"({"context":null,"messages":[{"content":"What is the weather?","role":"user"}])"),
              std::string::npos);
  }
  msg::UserMultimodal mm;
  EXPECT_EQ(proposal_prompt(with_tools(std::vector<gax_inference::Message>{mm}), std::nullopt).error().message(),
            "inference failed: Codex GAX proposal: multimodal history is unsupported");
}

TEST(CodexProposals, RepliesAreCheckedAgainstTheToolsAndThePolicy) {
  struct Case {
    std::string name;
    std::optional<std::string> choice;
    std::optional<bool> parallel;
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::string two =
      R"({"text":"ok","tool_calls":[{"id":"a","name":"weather","arguments":{"city":"Oslo"}},{"id":"b","name":"search","arguments":{}}]})";
  const std::string none = R"({"text":"final","tool_calls":[]})";
  const std::string one_search = R"({"text":"","tool_calls":[{"id":"a","name":"search","arguments":{}}]})";
  // `two` and `one_search` are used under different policies, so the same reply is accepted in one
  // row and refused in another. Parallel calls are allowed unless switched off, and `weather` or
  // `search` as the choice names the only tool that may be called. Call ids must be unique and
  // hold more than white space, and text around the envelope or an unexpected key makes the whole
  // reply invalid.
  const std::vector<Case> cases = {
      {"two calls, parallel unset", std::nullopt, std::nullopt, two, ""},
      {"two calls, parallel off", std::nullopt, false, two, "too many tool calls"},
      {"none with no calls", "none", std::nullopt, none, ""},
      {"none with calls", "none", std::nullopt, one_search, "response violates tool_choice"},
      {"required without calls", "required", std::nullopt, none, "response violates tool_choice"},
      {"named tool, other tool", "weather", std::nullopt, one_search, "response violates tool_choice"},
      {"named tool", "search", std::nullopt, one_search, ""},
      {"duplicate ids", std::nullopt, std::nullopt,
       R"({"text":"","tool_calls":[{"id":"a","name":"weather","arguments":{}},{"id":"a","name":"search","arguments":{}}]})",
       "empty/duplicate call ID or unadvertised tool"},
      {"blank id", std::nullopt, std::nullopt,
       R"({"text":"","tool_calls":[{"id":"  ","name":"weather","arguments":{}}]})",
       "empty/duplicate call ID or unadvertised tool"},
      {"unadvertised", std::nullopt, std::nullopt,
       R"({"text":"","tool_calls":[{"id":"a","name":"ghost","arguments":{}}]})",
       "empty/duplicate call ID or unadvertised tool"},
      {"extra key", std::nullopt, std::nullopt, R"({"text":"","tool_calls":[],"note":1})",
       "expected a strict JSON response envelope"},
      {"array arguments", std::nullopt, std::nullopt,
       R"({"text":"","tool_calls":[{"id":"a","name":"weather","arguments":[]}]})",
       "expected a strict JSON response envelope"},
      {"fenced", std::nullopt, std::nullopt, "```json\n" + none + "\n```", "expected a strict JSON response envelope"},
      {"duplicate key", std::nullopt, std::nullopt, R"({"text":"a","text":"b","tool_calls":[]})",
       "expected a strict JSON response envelope"},
      {"trailing text", std::nullopt, std::nullopt, none + " more", "expected a strict JSON response envelope"},
  };
  for (const auto& c : cases) {
    // Each row starts from a new request, so one row's policy cannot carry over to the next.
    auto r = with_tools(std::nullopt);
    r.params.tool_choice = c.choice;
    r.params.parallel_tool_calls = c.parallel;
    auto got = parse_proposals(c.reply, r);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so `error()` is not called on an
      // accepted result.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "inference failed: Codex GAX proposal: " + c.error) << c.name;
    }
  }
  auto accepted = parse_proposals(two, with_tools(std::nullopt)).value();
  ASSERT_EQ(accepted.calls.size(), 2u);
  EXPECT_EQ(accepted.text, "ok");
  EXPECT_EQ(accepted.calls[0].id, "a");
  EXPECT_EQ(accepted.calls[0].arguments.at("city"), "Oslo");
  // A request without tools accepts only replies without proposals.
  GenerateRequest bare;
  EXPECT_TRUE(parse_proposals(none, bare));
  EXPECT_FALSE(parse_proposals(one_search, bare));
}

// ---- Discovery ----

TEST(CodexDiscovery, FindsAnExecutableFileOnThePathOrAtTheConfiguredPath) {
  gax_testing::TempDir tmp;
  // `a` gets no `codex`, `b` gets an executable one and `c` has only a directory with that name,
  // so a PATH can be built for each outcome.
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b", c = tmp.path() / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c / "codex");  // a directory of that name does not count
  const auto exec = fs::perms::owner_all;
  write_file(b / "codex", "#!/bin/sh\n", exec);
  const std::string path = a.string() + ":" + b.string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool available;
  };
  write_file(a / "plain", "x");  // not executable
  // An override that is set replaces the PATH search: the missing absolute path fails although `b`
  // on the PATH has the program. An empty one counts as unset, so the search is made after all.
  const std::vector<Case> cases = {
      {"second PATH entry", {{"PATH", path}}, true},
      {"no PATH", {}, false},
      {"empty override is unset", {{"PATH", path}, {"GAX_CODEX_BIN", ""}}, true},
      {"missing absolute override", {{"PATH", path}, {"GAX_CODEX_BIN", (a / "nope").string()}}, false},
      {"absolute override", {{"GAX_CODEX_BIN", (b / "codex").string()}}, true},
      {"not executable", {{"GAX_CODEX_BIN", (a / "plain").string()}}, false},
      {"directory on PATH", {{"PATH", c.string()}}, false},
      {"relative and empty PATH entries are skipped", {{"PATH", ":.:" + c.string()}}, false},
  };
  for (const auto& cs : cases) {
    // The environment is a map, so variables set on the machine do not affect the outcome.
    gax_home::MapEnv env(cs.env);
    EXPECT_EQ(is_available(env), cs.available) << cs.name;
  }
  gax_home::MapEnv unset;
  EXPECT_EQ(configured_binary(unset), fs::path("codex"));
  gax_home::MapEnv abs(std::map<std::string, std::string>{{"GAX_CODEX_BIN", "/opt/codex"}});
  // An absolute path comes back without a check that it exists; that is left to is_available.
  EXPECT_EQ(configured_binary(abs), fs::path("/opt/codex"));
}

// ---- Running against a fake program ----

struct FakeCodex {
  // A temporary directory holding a script named `codex` and the files it records. Constructing it
  // installs nothing, which the missing-program case relies on.
  gax_testing::TempDir dir;
  fs::path program() const { return dir.path() / "codex"; }
  // A program that records its arguments, directory, environment and input, then runs `body`.
  void install(const std::string& body) {
    // The records are made before `body`, so they exist even when it fails or stalls, and `cat`
    // takes in the whole prompt first. `${OPENAI_API_KEY-unset}` prints `unset` only for a
    // variable that is absent, not for an empty one. The files go beside the script, since the
    // working directory is deleted after the run.
    write_file(program(),
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > '" +
                   (dir.path() / "args").string() +
                   "'\n"
                   "pwd > '" +
                   (dir.path() / "cwd").string() +
                   "'\n"
                   "echo \"key=${OPENAI_API_KEY-unset}\" > '" +
                   (dir.path() / "env").string() +
                   "'\n"
                   "cat > '" +
                   (dir.path() / "stdin").string() + "'\n" + body,
               fs::perms::owner_all);
  }
  std::string file(const std::string& name) const { return read_all(dir.path() / name); }
};

gax_services::Services services() {
  return gax_services::test_services({.clock = gax_testing::ManualClock::make(), .files = {}, .home = {}, .env = {}});
}

TEST(CodexRun, GeneratesTextFromTheEventStream) {
  FakeCodex fake;
  const std::string events = lines({kStart, kTurn, kMessage, kDone});
  write_file(fake.dir.path() / "events", events);
  fake.install("cat '" + (fake.dir.path() / "events").string() + "'\necho 'noise' >&2\n");
  ::setenv("OPENAI_API_KEY", "secret", 1);
  // Kept in a variable because `generate` takes the process spawner by reference, and that must
  // outlive the coroutine.
  auto s = services();
  const fs::path scratch_parent = fake.dir.path() / "tmp";
  fs::create_directories(scratch_parent);
  GenerateRequest r;
  r.prompt = "Say hello";
  r.params.max_tokens = 321;
  auto out =
      gax_async::block_on(generate(*s.processes, CodexRun{fake.program(), std::chrono::seconds(60), scratch_parent}, r,
                                   "gpt-5:high", std::string("Some context"), 200000));
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "Hello");
  EXPECT_TRUE(out->tool_calls.empty());
  EXPECT_EQ(out->usage, (Usage{50, 7, 107, 200000, 30, 20}));
  EXPECT_EQ(fake.file("stdin"), "Context:\nSome context\n\nRequest:\nSay hello");
  // The variable was set in this process just before the run, so `unset` shows that it was
  // withheld from the child.
  EXPECT_EQ(fake.file("env"), "key=unset\n");
  const std::string args = fake.file("args");
  EXPECT_NE(args.find("\n--model\ngpt-5\n"), std::string::npos);
  EXPECT_NE(args.find("model_reasoning_effort=\"high\""), std::string::npos);
  EXPECT_NE(args.find("approximately 321 tokens"), std::string::npos);
  // It ran in its own scratch directory, which is gone afterwards.
  const fs::path cwd = std::string(gax_base::trim_white_space(fake.file("cwd")));
  EXPECT_EQ(cwd.parent_path(), scratch_parent);
  EXPECT_NE(args.find("--cd\n" + cwd.string() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(fs::is_empty(scratch_parent));
}

TEST(CodexRun, ProposalModeReadsTheEnvelope) {
  FakeCodex fake;
  const std::string reply =
      R"({"text":"calling","tool_calls":[{"id":"x","name":"weather","arguments":{"city":"Rome"}}]})";
  // Built as an object so that the quotes inside the envelope are escaped when it becomes a string
  // field.
  boost::json::object item{{"type", "agent_message"}, {"text", reply}};
  boost::json::object done_item{{"type", "item.completed"}, {"item", item}};
  write_file(fake.dir.path() / "events", lines({kStart, kTurn, boost::json::serialize(done_item), kDone}));
  fake.install("cat '" + (fake.dir.path() / "events").string() + "'\n");
  auto s = services();
  auto r = with_tools(std::nullopt);
  auto out =
      gax_async::block_on(generate(*s.processes, CodexRun{fake.program(), std::chrono::seconds(60), fake.dir.path()}, r,
                                   "m", std::string("ctx"), std::nullopt));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "calling");
  ASSERT_EQ(out->tool_calls.size(), 1u);
  EXPECT_EQ(out->tool_calls[0].name, "weather");
  // The conversation document carries the context; it is not added again in front.
  EXPECT_TRUE(fake.file("stdin").starts_with("Generate the next GAX assistant response"));
  EXPECT_NE(fake.file("stdin").find(R"("context":"ctx")"), std::string::npos);

  // A reply that is not one envelope.
  boost::json::object bad_item{{"type", "agent_message"}, {"text", "Sure! I'll check."}};
  boost::json::object bad_done{{"type", "item.completed"}, {"item", bad_item}};
  // The script prints whatever this file holds at the time, so replacing it changes the next reply
  // without installing the script again.
  write_file(fake.dir.path() / "events", lines({kStart, kTurn, boost::json::serialize(bad_done), kDone}));
  auto bad =
      gax_async::block_on(generate(*s.processes, CodexRun{fake.program(), std::chrono::seconds(60), fake.dir.path()}, r,
                                   "m", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "inference failed: Codex GAX proposal: expected a strict JSON response envelope");
}

TEST(CodexRun, FailuresOfTheProgram) {
  FakeCodex fake;
  auto s = services();
  const CodexRun run{fake.program(), std::chrono::seconds(60), fake.dir.path()};
  GenerateRequest r;
  r.prompt = "x";

  // Not installed.
  auto missing = gax_async::block_on(generate(*s.processes, run, r, "m", std::nullopt, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "inference failed: spawn Codex CLI `" + fake.program().string() +
                "`: No such file or directory; install Codex and run `codex login` with ChatGPT");

  // Exit status 2 after 10 KB of standard error: the last 4096 bytes, trimmed.
  fake.install(
      "i=0; while [ $i -lt 1000 ]; do printf 'error-line' >&2; i=$((i+1)); done; printf 'LAST \\n' >&2; exit 2\n");
  auto failed = gax_async::block_on(generate(*s.processes, run, r, "m", std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  const std::string msg = failed.error().message();
  // The word `status` appears twice because the status text already begins with `exit status:`.
  EXPECT_TRUE(msg.starts_with("inference failed: Codex CLI exited with status exit status: 2: ")) << msg.substr(0, 120);
  EXPECT_TRUE(msg.ends_with("error-lineLAST"));
  // The script writes 1000 times 10 bytes and then 6 more. Of the last 4096 bytes, the closing
  // space and newline are trimmed.
  EXPECT_EQ(msg.size(),
            std::string("inference failed: Codex CLI exited with status exit status: 2: ").size() + 4096 - 2);

  // A stall ends at the time limit, and the child is gone.
  fake.install("echo $$ > '" + (fake.dir.path() / "pid").string() + "'\nexec sleep 600\n");
  // `exec` puts `sleep` in place of the shell under the same process id, so the recorded number is
  // that of the process that has to be stopped. The limit is one second against a sleep of 600.
  const CodexRun short_run{fake.program(), std::chrono::seconds(1), fake.dir.path()};
  auto stalled = gax_async::block_on(generate(*s.processes, short_run, r, "m", std::nullopt, std::nullopt));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "inference failed: Codex CLI did not finish within 1 seconds");
  const auto pid = std::stoi(fake.file("pid"));
  // Signal 0 sends nothing and only tests whether the process exists. An ended child that nobody
  // has waited for would still count as existing, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  // A response format is refused before anything runs.
  GenerateRequest schema;
  schema.response_format = gax_inference::response_format::JsonObject{};
  auto refused = gax_async::block_on(generate(*s.processes, run, schema, "m", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<gax_inference_types::error::ModeNotImplemented>());
}

}  // namespace
