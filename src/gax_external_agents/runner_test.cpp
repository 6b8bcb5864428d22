/*
 * Drives the runner end to end with small shell scripts in place of the real agents, then checks
 * the result, the error text and what is left on the machine. A test pins a script through fake(),
 * runs it with run(), which blocks until the outcome is there, and unwraps that outcome with ok()
 * or failed(). The scripts report back through files in the test's own directory: what they read,
 * their environment and arguments, or the pids of processes they started. Those files also serve
 * as signals, since helper threads wait for one to appear before they cancel a run or kill a
 * process, so that the event lands while the agent is running.
 */
#include "gax_external_agents/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "gax_async/coro.hpp"
#include "gax_external_agents/test_support.hpp"
#include "gax_testing/eventually.hpp"

namespace gax_external_agents::runner {
namespace {

namespace fs = std::filesystem;
using testing::TestHost;

// The defaults give a run with no emitter and no cancellation flag, so a test names just the parts
// it is about.
Outcome run(const TestHost& t, const std::string& id, const std::string& task, InvokeOptions o = {},
            Emitter emitter = {}, CancelFlag cancel = nullptr) {
  // The coroutine is driven to its end on the calling thread. A test that must act during the run
  // therefore needs a thread of its own, started before this call.
  return gax_async::block_on(
      invoke_with_emitter_and_cancel(t.host(), id, task, std::move(o), std::move(emitter), cancel));
}

// An InvokeError is recorded as a failure that does not stop the test, and an empty result is
// returned so that the checks after it can still run. An agent that ran and failed is not an
// InvokeError: it comes back as a result with is_error set.
InvokeResult ok(const Outcome& o) {
  if (auto* e = std::get_if<InvokeError>(&o)) ADD_FAILURE() << e->message();
  return std::holds_alternative<InvokeResult>(o) ? std::get<InvokeResult>(o) : InvokeResult{};
}

// A run that unexpectedly succeeded gives its result as text instead of throwing, so the failed
// comparison in the test prints what the agent returned.
std::string failed(const Outcome& o) {
  if (auto* e = std::get_if<InvokeError>(&o)) return e->message();
  return "(no error: " + to_json(std::get<InvokeResult>(o)) + ")";
}

// A pinned fake agent. Its version probe prints a version; any other call runs `body`.
fs::path fake(TestHost& t, const std::string& var, const std::string& body) {
  // The probe has to be answered before the body: many bodies sleep or wait on stdin, and would
  // also write their marker files during the probe, before the run under test has begun.
  auto p = t.script("agents/" + var,
                    "if [ \"$1\" = --version ] || [ \"$1\" = --help ]; then echo 'x version 1.0'; exit 0; fi\n" + body);
  t.env->set(var, p.string());
  return p;
}

// Signal 0 delivers nothing and just tests whether the pid exists. A killed process that its
// parent has not reaped yet still exists by that test, so its state is read as well and a zombie
// counts as gone.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself hold spaces or a parenthesis, so the
  // last one is searched for. In "12 (sh) Z 1" it is at index 6, and the state letter is two
  // further on, at index 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The script prints a valid line, an empty one, one with an invalid UTF-8 byte and two more valid
// ones. The answer comes from the last, which shows that neither of the odd lines ends the
// reading.
TEST(Invoke, ClaudeStreamIsFoldedAndTheChildSeesOnlyItsEnvironment) {
  TestHost t;
  t.env->set("HOST_SECRET", "s3cret");
  t.env->set("ANTHROPIC_API_KEY", "key");
  const auto in = t.dir.path() / "stdin";
  const auto env = t.dir.path() / "env";
  fake(t, "GAX_CLAUDE_CODE_BIN",
       "cat > '" + in.string() + "'\nenv > '" + env.string() +
           "'\n"
           "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"S\"}'\n"
           "echo\n"
           "printf 'bad \\377 line\\n'\n"
           "echo "
           "'{\"type\":\"assistant\",\"session_id\":\"S\",\"uuid\":\"u\",\"message\":{\"content\":[{\"type\":\"tool_"
           "use\",\"id\":\"t\",\"name\":\"Bash\",\"input\":{}}]}}'\n"
           "echo "
           "'{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"42\","
           "\"duration_ms\":9}'\n");
  std::vector<protocol::StreamEvent> events;
  // The emitter is not assumed to be called on the test's thread, so the list is locked while it
  // grows. It is read without the lock below because the run is over by then.
  std::mutex m;
  auto out = run(t, "claude-code", "do it", {}, [&](protocol::StreamEvent ev) {
    std::lock_guard lock(m);
    events.push_back(std::move(ev));
  });
  const auto r = ok(out);
  EXPECT_EQ(r.answer, "42");
  EXPECT_EQ(r.session_id, "S");
  EXPECT_EQ(r.tool_calls, 1u);
  // Exactly 9 can be expected because the figure is the duration_ms of the agent's result line,
  // not a time measured here.
  EXPECT_EQ(r.duration_ms, 9u);
  EXPECT_FALSE(r.is_error);
  EXPECT_TRUE(r.error && r.error->starts_with("malformed JSON: ")) << "the invalid UTF-8 line was read, not fatal";
  EXPECT_EQ(events.size(), 3u);
  // Claude Code gets the task as one JSON user message closed by a newline, whereas Codex gets the
  // bare text.
  EXPECT_EQ(gax_testing::read_file(in), "{\"message\":{\"content\":\"do it\",\"role\":\"user\"},\"type\":\"user\"}\n");
  const auto seen = gax_testing::read_file(env);
  EXPECT_NE(seen.find("GAX_INVOKED_BY=claude-code\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ANTHROPIC_API_KEY=key\n"), std::string::npos);
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << "a host secret leaked into the agent";
}

// The stream itself reports success, yet the exit code 3 turns the result into an error. Of the
// 300000 bytes of "e" the first 262144 are kept; the other 37856 and the closing " tail" are
// dropped.
TEST(Invoke, ExitFailureCarriesTheStartOfStderr) {
  TestHost t;
  fake(t, "GAX_CLAUDE_CODE_BIN",
       "cat >/dev/null\n"
       "echo '{\"type\":\"result\",\"subtype\":\"s\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"r\"}'\n"
       "head -c 300000 /dev/zero | tr '\\0' e >&2\necho ' tail' >&2\nexit 3\n");
  const auto r = ok(run(t, "claude-code", "t"));
  EXPECT_TRUE(r.is_error);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "exit code 3: " + std::string(kStderrCap, 'e'));
}

// The line has 9000000 bytes against a cap of 8388608. Skipping it does not end the run: the
// result line after it still supplies the answer, while the skip stays visible in the count and in
// the error text.
TEST(Invoke, AnOverlongLineIsSkippedNotBuffered) {
  TestHost t;
  fake(t, "GAX_CLAUDE_CODE_BIN",
       "cat >/dev/null\nhead -c 9000000 /dev/zero | tr '\\0' x\necho\n"
       "echo '{\"type\":\"result\",\"subtype\":\"s\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"after\"}'\n");
  const auto r = ok(run(t, "claude-code", "t"));
  EXPECT_EQ(r.answer, "after");
  EXPECT_EQ(r.oversized_lines, 1u);
  EXPECT_EQ(r.error, "output line of 9000000 bytes exceeds the cap of 8388608 bytes; skipped");
}

// A line one byte past the cap ends in the very read that takes it past the cap, whichever way the
// pipe splits the output: it is skipped like any longer line, never handed to the fold whole.
TEST(Invoke, ALineJustPastTheCapIsSkippedWhereverItsEndArrives) {
  TestHost t;
  const std::string over = std::to_string(kLineCap + 1);
  // The first line is 8388609 bytes, one too many, and the second exactly 8388608. The second is
  // made of spaces so that, once kept and read as a blank line, it adds no error of its own to the
  // one expected for the first.
  fake(t, "GAX_CLAUDE_CODE_BIN",
       "cat >/dev/null\nhead -c " + over +
           " /dev/zero | tr '\\0' x\necho\n"
           "head -c " +
           std::to_string(kLineCap) +
           " /dev/zero | tr '\\0' ' '\necho\n"
           "echo "
           "'{\"type\":\"result\",\"subtype\":\"s\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"after\"}'\n");
  const auto r = ok(run(t, "claude-code", "t"));
  EXPECT_EQ(r.answer, "after");
  EXPECT_EQ(r.oversized_lines, 1u) << "the line of exactly the cap is kept, the longer one skipped";
  EXPECT_EQ(r.error,
            "output line of " + over + " bytes exceeds the cap of " + std::to_string(kLineCap) + " bytes; skipped");
}

// An ignored signal stays ignored in child processes and across exec, so SIGTERM ends neither the
// shell, nor the background subshell, nor their sleeps. The run has to go on to a signal that
// cannot be ignored and send it to more than the agent's own pid.
TEST(Invoke, TimeoutEndsTheWholeGroupGrandchildIncluded) {
  TestHost t;
  const auto pids = t.dir.path() / "pids";
  fake(t, "GAX_CODEX_BIN",
       "trap '' TERM\ncat >/dev/null\n(trap '' TERM; sleep 60) &\necho $! > '" + pids.string() + "'\nsleep 60\n");
  InvokeOptions o;
  // The second also has to be long enough for the script to write the pid file, which is read
  // after the run.
  o.timeout_secs = 1;
  EXPECT_EQ(failed(run(t, "codex", "t", o)), "subprocess timed out after 1s");
  const pid_t grandchild = std::stoi(gax_testing::read_file(pids));
  EXPECT_TRUE(gax_testing::eventually([&] { return process_gone(grandchild); })) << "grandchild survived";
}

// The task does not fit the pipe, and the agent never reads it: the write is what the limits end.
TEST(Invoke, TimeoutAndCancellationBoundTheTaskWrite) {
  TestHost t;
  const auto started = t.dir.path() / "started";
  const std::string never_reads = "touch '" + started.string() + "'\nexec sleep 30\n";
  fake(t, "GAX_CLAUDE_CODE_BIN", never_reads);
  fake(t, "GAX_CODEX_BIN", never_reads);
  // Four MiB is far more than a pipe holds by default on Linux (64 KiB), so the write stays
  // blocked for as long as the agent does not read.
  const std::string task(4u << 20, 't');
  InvokeOptions o;
  o.timeout_secs = 1;
  for (const char* id : {"claude-code", "codex"}) {
    EXPECT_EQ(failed(run(t, id, task, o)), "subprocess timed out after 1s") << id;
  }
  // The timed-out runs above left this marker behind. Were it still there, the setter would raise
  // the flag at once, perhaps before the agent had started and the write had begun.
  fs::remove(started);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread setter([&] {
    // If the marker does not appear the flag stays down, and the run ends when the agent's sleep
    // of 30 seconds does, so the test fails instead of hanging.
    if (gax_testing::eventually([&] { return fs::exists(started); })) flag->store(true);
  });
  auto out = run(t, "codex", task, {}, {}, flag);
  setter.join();
  EXPECT_EQ(failed(out), "subprocess cancelled");
}

// A descendant that left the agent's group and session (setsid after a double fork) and one left
// running in the background: both end with the run, whether it succeeds or times out.
TEST(Invoke, NoDescendantOutlivesTheRun) {
  TestHost t;
  const auto detached = t.dir.path() / "detached";
  const auto background = t.dir.path() / "background";
  // Each pid file is written whole (a rename), so a reader never meets a half-written one.
  const std::string leave = "(setsid sh -c 'trap \"\" TERM HUP; echo $$ > \"" + detached.string() + ".tmp\"; mv \"" +
                            detached.string() + ".tmp\" \"" + detached.string() +
                            "\"; exec sleep 60' &)\n"
                            "sleep 60 &\necho $! > '" +
                            background.string() +
                            ".tmp'\n"
                            "mv '" +
                            background.string() + ".tmp' '" + background.string() +
                            "'\n"
                            "while [ ! -s '" +
                            detached.string() + "' ]; do sleep 0.01; done\n";
  // A streaming run (Claude Code, Codex) returns once they are gone, after a success or a
  // time-out alike; a collecting one (Gemini, mini-swe-agent) after a success, and after a
  // time-out it has them killed as it gives the agent up.
  auto left_none = [&](const char* what, bool at_once) {
    // Checks both pid files after a run; at_once demands that the processes are already gone when
    // the run returns, otherwise they are given time to go.
    for (const auto& file : {detached, background}) {
      // A run that timed out on a busy machine may have been ended before it wrote them.
      if (!fs::exists(file)) {
        ADD_FAILURE() << what << ": the agent was ended before it wrote " << file.filename();
        // There is no pid to check, and std::stoi would throw on the empty text.
        continue;
      }
      const pid_t pid = std::stoi(gax_testing::read_file(file));
      if (at_once) {
        EXPECT_TRUE(process_gone(pid)) << what << ": " << file.filename() << " survived";
      } else {
        EXPECT_TRUE(gax_testing::eventually([&] { return process_gone(pid); }))
            << what << ": " << file.filename() << " survived";
      }
      // The next script waits until the detached file exists, so a stale one would let it go on
      // early and have the old pid checked in place of the new.
      fs::remove(file);
    }
  };
  // Both descendants inherit the agent's stdout, so the pipe does not reach its end when the agent
  // exits, but once they are gone too. A runner that simply waited for the end of output would be
  // held up by their sleeps.
  fake(t, "GAX_GEMINI_BIN", leave + "echo answer\n");
  const auto r = ok(run(t, "gemini", "t"));
  EXPECT_EQ(r.answer, "answer");
  EXPECT_FALSE(r.is_error);
  left_none("gemini, success", true);

  fake(t, "GAX_CODEX_BIN",
       "cat >/dev/null\n" + leave +
           "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"done\"}}'\n");
  EXPECT_EQ(ok(run(t, "codex", "t")).answer, "done");
  left_none("codex, success", true);

  // The trap comes after the descendants are started, so it covers the agent and its last sleep.
  // The detached process set its own trap, for TERM and HUP, while the background sleep can still
  // be ended by a plain SIGTERM.
  fake(t, "GAX_CLAUDE_CODE_BIN", "cat >/dev/null\n" + leave + "trap '' TERM\nsleep 60\n");
  InvokeOptions o;
  // Time enough for the agent to leave its descendants on a busy machine.
  o.timeout_secs = 2;
  EXPECT_EQ(failed(run(t, "claude-code", "t", o)), "subprocess timed out after 2s");
  left_none("claude-code, timed out", true);

  fake(t, "GAX_GEMINI_BIN", leave + "trap '' TERM\nsleep 60\n");
  EXPECT_EQ(failed(run(t, "gemini", "t", o)), "subprocess timed out after 2s");
  left_none("gemini, timed out", false);
}

// A keeper killed from outside is said in the result, by its pid and signal, whichever way the
// agent's output is read (a stream, or collected at its end), also while the task is still being
// written to an agent that does not read it.
TEST(Invoke, AKeeperKilledFromOutsideIsNamedInTheResult) {
  // One agent to run and the size in bytes of the task it is given.
  struct Case {
    const char* id;
    const char* var;
    std::size_t task;
  };
  // One byte is written at once, so the keeper dies while output is awaited. With 4 MiB it dies
  // while the write is still blocked, since the script does not read its stdin.
  const Case cases[] = {{"claude-code", "GAX_CLAUDE_CODE_BIN", 1},
                        {"claude-code", "GAX_CLAUDE_CODE_BIN", 4u << 20},
                        {"gemini", "GAX_GEMINI_BIN", 1},
                        {"mini-swe-agent", "GAX_MINI_SWE_AGENT_BIN", 1}};
  for (const auto& c : cases) {
    TestHost t;
    // Without a model name mini-swe-agent is refused during setup and no keeper would be started.
    t.env->set("MSWEA_MODEL_NAME", "m");
    const auto keeper_file = t.dir.path() / "keeper";
    // The keeper is the agent's direct parent, so the script learns its pid from $PPID. The rename
    // makes the file appear complete, ready for the thread that waits for it.
    fake(t, c.var,
         "echo $PPID > '" + keeper_file.string() + ".tmp'\nmv '" + keeper_file.string() + ".tmp' '" +
             keeper_file.string() + "'\nexec sleep 60\n");
    // Written by the killer thread and read after the join, so it needs no lock. Zero means that
    // the agent did not get as far as writing the file.
    pid_t keeper = 0;
    std::thread killer([&] {
      // Returning here matters beyond the missing file: kill() with pid 0 would signal the test's
      // own process group.
      if (!gax_testing::eventually([&] { return fs::exists(keeper_file); })) return;
      keeper = std::stoi(gax_testing::read_file(keeper_file));
      ::kill(keeper, SIGKILL);
    });
    InvokeOptions o;
    // Shorter than the agent's sleep of 60 seconds, so a keeper's death that goes unnoticed shows
    // up as a time-out error rather than as an ordinary exit.
    o.timeout_secs = 30;
    // The loss of the keeper is reported as a result with is_error set, not as an InvokeError,
    // hence ok() and not failed().
    const auto r = ok(run(t, c.id, std::string(c.task, 't'), o));
    killer.join();
    ASSERT_GT(keeper, 0) << c.id << ": the agent never started";
    EXPECT_TRUE(r.is_error) << c.id;
    EXPECT_EQ(r.error, "the agent's keeper gax-keeper (pid " + std::to_string(keeper) +
                           ") was killed by signal 9 (SIGKILL); descendants of the agent may have been left running")
        << c.id << ", a task of " << c.task << " bytes";
  }
}

// Covers cancellation for an agent whose output is collected at exit; the Codex case above covers
// a streaming one that is still being sent its task.
TEST(Invoke, CancellationFlagStopsTheRun) {
  TestHost t;
  const auto started = t.dir.path() / "started";
  fake(t, "GAX_GEMINI_BIN", "touch '" + started.string() + "'\nsleep 60\n");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread setter([&] {
    if (gax_testing::eventually([&] { return fs::exists(started); })) flag->store(true);
  });
  auto out = run(t, "gemini", "t", {}, {}, flag);
  setter.join();
  EXPECT_EQ(failed(out), "subprocess cancelled");
}

// The final "-" argument tells Codex to read its prompt from stdin. The task arrives there byte
// for byte, with its inner line break and with no newline added at the end.
TEST(Invoke, CodexReadsTheTaskFromStdinUnchanged) {
  TestHost t;
  const auto in = t.dir.path() / "stdin";
  const auto args = t.dir.path() / "args";
  fake(t, "GAX_CODEX_BIN",
       "cat > '" + in.string() + "'\necho \"$@\" > '" + args.string() +
           "'\n"
           "echo '{\"type\":\"thread.started\",\"thread_id\":\"th\"}'\n"
           "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"done\"}}'\n");
  const auto r = ok(run(t, "codex", "line one\nline two"));
  EXPECT_EQ(r.answer, "done");
  EXPECT_EQ(r.session_id, "th");
  EXPECT_EQ(gax_testing::read_file(in), "line one\nline two");
  EXPECT_EQ(gax_testing::read_file(args),
            "exec --json --skip-git-repo-check --ephemeral --sandbox workspace-write -\n");
}

TEST(Invoke, GeminiAnswerAndExitCode) {
  TestHost t;
  fake(t, "GAX_GEMINI_BIN", "echo '  the answer  '\necho oops >&2\nexit 2\n");
  const auto r = ok(run(t, "gemini", "t"));
  // The spaces around the answer and its newline are trimmed. A non-zero exit still keeps the
  // answer and adds the error beside it.
  EXPECT_EQ(r.answer, "the answer");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "exit code 2: oops");
  fake(t, "GAX_GEMINI_BIN", "echo '   '\n");
  // A clean exit with nothing but blanks on stdout is reported as an error too, because this
  // agent's stdout is its answer.
  EXPECT_EQ(ok(run(t, "gemini", "t")).error, "gemini produced no stdout output");
  fake(t, "GAX_GEMINI_BIN", "kill -9 $$\n");
  // An agent ended by a signal has no exit code and is reported as -1. It wrote nothing to stderr,
  // so nothing follows the colon.
  EXPECT_EQ(ok(run(t, "gemini", "t")).error, "exit code -1: ");
}

TEST(Invoke, MiniSweAgentTrajectoryOrItsAbsence) {
  TestHost t;
  t.env->set("MSWEA_MODEL_NAME", "");
  fake(t, "GAX_MINI_SWE_AGENT_BIN", "for i in $(seq 1 20); do echo \"line $i\" >&2; done\nexit 1\n");
  const auto none = failed(run(t, "mini-swe-agent", "t"));
  EXPECT_NE(none.find("it exited before the agent loop started: line 9\nline 10"), std::string::npos) << none;
  EXPECT_TRUE(none.ends_with("line 20")) << none;

  // The script steps through its arguments to -o and writes the trajectory to the path after it.
  // The answer is the submission in that file, not anything printed.
  fake(t, "GAX_MINI_SWE_AGENT_BIN",
       "while [ \"$1\" != -o ]; do shift; done\n"
       "echo '{\"info\":{\"exit_status\":\"Submitted\",\"submission\":\"patched\"},\"messages\":[]}' > \"$2\"\n");
  InvokeOptions o;
  o.attachments = {{"a.png", std::nullopt}};
  const auto r = ok(run(t, "mini-swe-agent", "t", o));
  EXPECT_EQ(r.answer, "patched");
  // The attachment does not stop the run; it is left out and counted, so the caller can tell that
  // the agent did not get it.
  EXPECT_EQ(r.dropped_attachments, 1u);
  // Nothing of the run stays in the temporary directory.
  EXPECT_TRUE(fs::is_empty(t.dir.path() / "tmp"));

  t.env->unset("MSWEA_MODEL_NAME");
  EXPECT_TRUE(failed(run(t, "mini-swe-agent", "t"))
                  .starts_with("subprocess setup failed: mini-swe-agent has no default model"));
}

TEST(Invoke, AdmissionRefusals) {
  TestHost t;
  fake(t, "GAX_GEMINI_BIN", "echo hi\n");
  fake(t, "GAX_CLAUDE_CODE_BIN", "cat\n");
  // Ids are matched with their case: the pinned agent is "gemini", so "Gemini" is not found.
  EXPECT_EQ(failed(run(t, "Gemini", "t")), "subprocess spawn failed: no detected external agent with id `Gemini`");
  InvokeOptions net;
  net.isolate_network = true;
  EXPECT_EQ(
      failed(run(t, "gemini", "t", net)),
      "subprocess setup failed: external agent `gemini` cannot be run without network access: GAX has no verified "
      "way to cut its web access, so it refuses rather than run it with the web");
  InvokeOptions conf;
  conf.isolate_config = true;
  EXPECT_TRUE(failed(run(t, "claude-code", "t", conf)).find("use `external:codex` for this work") != std::string::npos);
  EXPECT_TRUE(failed(run(t, "claude-code", "t", net)).find("bubblewrap") != std::string::npos);
  // This is the variable the runner sets for each agent it starts, as the first test shows.
  // Finding it in the host's own environment means that GAX is already running under an agent, and
  // the chain is stopped there.
  t.env->set("GAX_INVOKED_BY", "gemini");
  EXPECT_TRUE(failed(run(t, "gemini", "t")).starts_with("subprocess spawn failed: refusing to spawn `gemini`"));
  // Left in place, the guard would also refuse the next run, which is meant to fail on the file's
  // mode.
  t.env->unset("GAX_INVOKED_BY");
  t.dir.write("agents/plain", "x");
  t.env->set("GAX_GEMINI_BIN", t.dir.str("agents/plain"));
  EXPECT_TRUE(failed(run(t, "gemini", "t"))
                  .starts_with("subprocess spawn failed: external agent `gemini` is installed but cannot be executed: "
                               "file is not executable (no +x bit)"));
  // None of the refusals above, those during setup included, may leave a temporary file behind.
  EXPECT_TRUE(fs::is_empty(t.dir.path() / "tmp"));
}

// The script copies the file named after --mcp-config while it runs, which proves that it existed
// then; the directory is checked once the run is over. Nothing connects to the endpoint, so the
// address needs no listener.
TEST(Invoke, ClaudeMcpFileExistsDuringTheRunOnly) {
  TestHost t;
  const auto seen = t.dir.path() / "seen";
  fake(
      t, "GAX_CLAUDE_CODE_BIN",
      "cat >/dev/null\nwhile [ \"$1\" != --mcp-config ]; do shift; done\ncat \"$2\" > '" + seen.string() +
          "'\n"
          "echo '{\"type\":\"result\",\"subtype\":\"s\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"ok\"}'\n");
  InvokeOptions o;
  o.mcp_endpoint = "http://127.0.0.1:1/mcp";
  ok(run(t, "claude-code", "t", o));
  EXPECT_EQ(gax_testing::read_file(seen),
            R"({"mcpServers":{"gax":{"type":"http","url":"http://127.0.0.1:1/mcp?gax-mcp-mode=batch"}}})");
  EXPECT_TRUE(fs::is_empty(t.dir.path() / "tmp"));
}

TEST(Invoke, IsolationResourcesReachTheChildAndGoAfterwards) {
  TestHost t;
  const auto seen = t.dir.path() / "seen";
  // One script body serves both agents. Just one of the two variables is set for a given agent, so
  // writing them side by side in the ls command names that agent's directory.
  const std::string dump = "cat >/dev/null\necho \"$CLAUDE_CONFIG_DIR|$CODEX_HOME|$@\" > '" + seen.string() +
                           "'\nls -A \"$CLAUDE_CONFIG_DIR$CODEX_HOME\" >> '" + seen.string() + "'\n";
  t.env->set("CODEX_API_KEY", "k");
  fake(t, "GAX_CODEX_BIN",
       dump + "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"ok\"}}'\n");
  InvokeOptions conf;
  conf.isolate_config = true;
  conf.mcp_endpoint = "http://h/mcp";
  EXPECT_EQ(ok(run(t, "codex", "t", conf)).answer, "ok");
  auto text = gax_testing::read_file(seen);
  // For Codex the first field is empty, so the text starts with a bar. In "|/t/h|exec" the second
  // bar is at index 5, and four characters from index 1 give "/t/h".
  const auto home = text.substr(1, text.find('|', 1) - 1);
  EXPECT_TRUE(fs::path(home).filename().string().starts_with("gax-codex-home-")) << text;
  EXPECT_NE(text.find("--ignore-user-config"), std::string::npos);
  EXPECT_EQ(text.find("mcp_servers"), std::string::npos) << "no MCP under isolation";
  // ls -A prints nothing for an empty directory, so the last thing in the file is the "-" that
  // ends the arguments.
  EXPECT_TRUE(text.ends_with("-\n")) << "an empty home: " << text;
  EXPECT_FALSE(fs::exists(home));

  // Network isolation for Claude Code depends on bubblewrap, which the refusal in
  // AdmissionRefusals names. An empty file called bwrap supplies one to find on a machine that has
  // none installed.
  t.dir.write("bin/bwrap", "");
  // The system directories stay in the PATH because the script itself needs cat and ls.
  t.env->set("PATH", "/usr/bin:/bin:" + t.dir.str("bin"));
  t.env->set("ANTHROPIC_API_KEY", "k");
  fake(
      t, "GAX_CLAUDE_CODE_BIN",
      dump +
          "echo '{\"type\":\"result\",\"subtype\":\"s\",\"is_error\":false,\"session_id\":\"S\",\"result\":\"ok\"}'\n");
  InvokeOptions net;
  net.isolate_network = true;
  net.mcp_endpoint = "http://h/mcp";
  EXPECT_EQ(ok(run(t, "claude-code", "t", net)).answer, "ok");
  text = gax_testing::read_file(seen);
  // For Claude Code the first field is the one that is set, so the path runs from the start of the
  // text to the first bar.
  const auto config = text.substr(0, text.find('|'));
  EXPECT_TRUE(fs::path(config).filename().string().starts_with("gax-claude-config-")) << text;
  EXPECT_NE(text.find("--strict-mcp-config"), std::string::npos);
  // This search does not match inside --strict-mcp-config, where a single dash stands before
  // "mcp", so it does show that no MCP file was passed.
  EXPECT_EQ(text.find("--mcp-config"), std::string::npos);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(fs::is_empty(t.dir.path() / "tmp")) << "the MCP file written under isolation is gone too";
}

}  // namespace
}  // namespace gax_external_agents::runner
