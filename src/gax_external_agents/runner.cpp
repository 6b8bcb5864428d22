#include "gax_external_agents/runner.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_external_agents/commands.hpp"
#include "gax_external_agents/detection.hpp"
#include "gax_external_agents/recursion.hpp"
#include "gax_home/env.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

namespace gax_external_agents::runner {

namespace fs = std::filesystem;
using gax_async::Task;
using gax_process::Child;
using gax_process::Stream;

namespace {

spdlog::logger& invoke_log() { return *gax_base::logger(gax_base::log_target::external_agents_runner); }

// A read or write ended by the run's own cancellation (time-out, flag, Ctrl-C) is not an I/O
// failure of the agent: it goes on up, so the race reports what ended the run.
void rethrow_if_cancelled(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
      se && se->code() == boost::asio::error::operation_aborted)
    throw;
}

int exit_code(const gax_process::ExitStatus& s) { return s.code ? *s.code : -1; }

// A run whose keeper was killed (by the agent or by anyone) before it had ended the run: the agent's
// own status is not known, and what it left outside its group and session, holding none of its
// pipes, can no longer be found.
std::string keeper_lost_error(pid_t keeper, const gax_process::ExitStatus& s) {
  std::string how;
  if (s.signal) {
    how = "was killed by signal " + std::to_string(*s.signal);
    if (const char* abbrev = sigabbrev_np(*s.signal)) how += std::string(" (SIG") + abbrev + ")";
  } else {
    how = "ended (" + s.to_string() + ") before it had ended the run";
  }
  return "the agent's keeper gax-keeper (pid " + std::to_string(keeper) + ") " + how +
         "; descendants of the agent may have been left running";
}

void warn_keeper_lost(std::string_view adapter, pid_t keeper, std::size_t left_behind) {
  invoke_log().warn(
      "the agent's keeper was killed before it had ended the run; descendants of the agent may have been left "
      "running adapter={} keeper_pid={} left_behind={}",
      adapter, keeper, left_behind);
}

std::uint64_t elapsed_ms(const Host& host, gax_base::Clock::MonotonicTime start) {
  const auto d = host.clock->monotonic_now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The child of a streaming run, shared with its stderr drain. When the launch lets go of it (the
// run ended, timed out, was cancelled, or the caller was interrupted) the whole process group is
// killed; the last holder's drop reaps the leader.
struct ChildHold {
  std::shared_ptr<Child> child;
  ChildHold() = default;
  ChildHold(ChildHold&& o) noexcept : child(std::move(o.child)) {}
  ChildHold& operator=(ChildHold&&) = delete;
  ~ChildHold() {
    if (child) child->signal_group(SIGKILL);
  }
};

struct Drain {
  gax_async::Event done;
  std::string bytes;
};

// Reads stderr until its end, keeping the first bytes only, so the child never blocks on a full pipe.
Task<void> drain_stderr(std::shared_ptr<Child> child, std::shared_ptr<Drain> d) {
  try {
    for (;;) {
      auto chunk = co_await child->read_chunk(Stream::err);
      if (!chunk) break;
      if (d->bytes.size() < kStderrCap) d->bytes.append(chunk->substr(0, kStderrCap - d->bytes.size()));
    }
  } catch (const std::exception&) {
    // A read error ends the drain with what it has.
  }
  d->done.set();
}

// The pipe buffer of a streaming agent's output, and what each read of it asks for: 1 MiB, the most
// the system grants an unprivileged process by default.
constexpr std::size_t kPipeCapacity = 1u << 20;
// Lines of a child's stdout, each at most kLineCap bytes; a longer one is read past and reported
// by its length. Invalid UTF-8 is replaced, never the end of the run.
struct Line {
  std::string_view text;  // valid until the reader's next call
  bool oversized = false;
  std::uint64_t bytes = 0;
  bool lossy = false;
};

class LineReader {
 public:
  explicit LineReader(std::shared_ptr<Child> c) : child_(std::move(c)) {}

  // The next line; its text stays valid until the next call.
  Task<std::optional<Line>> next() {
    for (;;) {
      const char* nl =
          end_ > scan_ ? static_cast<const char*>(std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) : nullptr;
      if (nl) {
        const auto at = static_cast<std::size_t>(nl - buf_.get());
        Line l;
        // A line whose end came in the same read that took it past the cap is over-long too:
        // how the pipe splits the output must not decide whether a line is skipped.
        std::size_t end = at;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        if (skipping_ || end - start_ > kLineCap) {
          l.oversized = true;
          l.bytes = skipped_ + (at - start_);
          skipping_ = false;
          skipped_ = 0;
        } else {
          take(l, std::string_view(buf_.get() + start_, end - start_));
        }
        start_ = scan_ = at + 1;
        co_return l;
      }
      scan_ = end_;
      if (end_ - start_ > kLineCap || skipping_) {
        // Nothing of an over-long line is kept.
        skipping_ = true;
        skipped_ += end_ - start_;
        start_ = end_;
      }
      make_room();
      const std::span<char> room(buf_.get() + end_, cap_ - end_ - kSlack);
      const std::size_t n = co_await child_->read_into(Stream::out, room);
      if (n == 0) {
        Line l;
        if (skipping_ || end_ - start_ > kLineCap) {
          l.oversized = true;
          l.bytes = skipped_ + (end_ - start_);
          skipping_ = false;
          skipped_ = 0;
          start_ = scan_ = end_;
        } else if (end_ == start_) {
          co_return std::nullopt;
        } else {
          take(l, std::string_view(buf_.get() + start_, end_ - start_));
          start_ = scan_ = end_;  // handed out; dropped by the next call
        }
        co_return l;
      }
      end_ += n;
      // The padding past the data is read by the fast reader: never bytes no one wrote.
      std::memset(buf_.get() + end_, 0, kSlack);
    }
  }

 private:
  // Bytes asked of each read: as much as the pipe holds (see base_spec), so a fast agent's output
  // is taken in few reads.
  static constexpr std::size_t kRead = kPipeCapacity;
  // Readable bytes kept past the data, so every line handed out is followed by the padding the
  // fast reader needs (see ClaudeFold::padded_line).
  static constexpr std::size_t kSlack = kLinePadding;

  // Consumed bytes go before more are read (only the line begun is moved, and a line at most once
  // per read), and at least kRead bytes are free past the data, kSlack beyond them.
  void make_room() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (cap_ - end_ < kRead + kSlack) {
      const std::size_t cap = std::max(cap_ * 2, end_ + kRead + kSlack);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    std::memset(buf_.get() + end_, 0, kSlack);
  }

  // Raw bytes: the folds replace what is not UTF-8 (see ClaudeFold::line).
  static void take(Line& l, std::string_view text) { l.text = text; }
  std::shared_ptr<Child> child_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // where the search for the next line end goes on
  std::size_t end_ = 0;    // end of the bytes read
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;
};

// Seen every 50 ms; never completes without a flag.
Task<void> wait_for_cancel(CancelFlag flag) {
  for (;;) {
    if (flag && flag->load()) co_return;
    co_await gax_async::sleep_for(flag ? std::chrono::milliseconds(50) : std::chrono::hours(24));
  }
}

// The run raced against its deadline (plus `slack`, for a run that keeps the deadline itself and
// ends its child within it) and the cancellation flag.
Task<Outcome> await_invocation(Task<Outcome> run, std::optional<std::uint64_t> timeout_secs, CancelFlag cancel,
                               std::chrono::milliseconds slack = std::chrono::milliseconds(0)) {
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;  // beyond: no deadline
  if (timeout_secs && *timeout_secs <= kLongest) {
    auto bounded = gax_async::timeout(std::chrono::seconds(*timeout_secs) + slack, std::move(run));
    auto raced = co_await gax_async::until(wait_for_cancel(cancel), std::move(bounded));
    if (!raced) co_return InvokeError::cancelled();
    if (!*raced) co_return InvokeError::timeout(*timeout_secs);
    co_return std::move(**raced);
  }
  auto raced = co_await gax_async::until(wait_for_cancel(cancel), std::move(run));
  if (!raced) co_return InvokeError::cancelled();
  co_return std::move(*raced);
}

void log_start(std::string_view adapter, const std::string& binary, const std::string& task) {
  invoke_log().info("external agent invocation started adapter={} binary={} task_len={}", adapter, binary, task.size());
}

gax_process::Spec base_spec(const Host& host, const std::string& binary, std::string_view wire,
                            const std::vector<std::string>& args, const InvokeOptions& o) {
  gax_process::Spec spec;
  // Run as found: a link reaches its target while the program still sees the name it was found by.
  spec.argv.push_back(binary);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.clear_env = true;
  spec.env_set = child_environment(*host.env);
  spec.env_set.insert_or_assign(std::string(recursion::kInvokedByVar), recursion::child_ancestry(*host.env, wire));
  if (o.cwd) spec.cwd = fs::path(*o.cwd);
  spec.group = gax_process::Spec::Group::new_process_group;
  spec.out = gax_process::Spec::Stdio::pipe;
  spec.err = gax_process::Spec::Stdio::pipe;
  spec.kill_on_drop = true;
  // Whatever the agent starts ends with the run, also what detached from its group or outlived it.
  spec.end_descendants = true;
  // An agent that prints much at once hands it over in few wake-ups.
  spec.pipe_capacity = kPipeCapacity;
  return spec;
}

// After stdout ended: the exit status and, on failure, stderr into the error.
Task<Outcome> finish_stream(std::shared_ptr<Child> child, std::shared_ptr<Drain> drain, InvokeResult r,
                            std::uint32_t dropped) {
  r.dropped_attachments = dropped;
  gax_process::ExitStatus status;
  try {
    status = co_await child->wait();
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    co_return InvokeError::io(std::string("wait: ") + e.what());
  }
  if (child->keeper_lost()) {
    r.is_error = true;
    r.error = keeper_lost_error(child->pid(), status);
  } else if (!status.success() && !r.is_error) {
    co_await drain->done.wait();
    r.is_error = true;
    r.error = "exit code " + std::to_string(exit_code(status)) + ": " +
              std::string(gax_base::trim_white_space(gax_base::utf8_lossy(drain->bytes)));
  }
  co_return r;
}

void note_lines(std::string_view adapter, const InvokeResult& r) {
  if (r.oversized_lines > 0)
    invoke_log().warn("agent output lines over the {}-byte cap were skipped adapter={} lines={}", kLineCap, adapter,
                      r.oversized_lines);
  if (r.lossy_lines > 0)
    invoke_log().warn("agent output lines held invalid UTF-8 or lone surrogate escapes, replaced adapter={} lines={}",
                      adapter, r.lossy_lines);
}

Task<Outcome> run_claude_stream(std::shared_ptr<Child> child, std::shared_ptr<Drain> drain, Emitter emitter,
                                std::uint32_t dropped) {
  ClaudeFold fold(std::move(emitter));
  LineReader reader(child);
  for (;;) {
    std::optional<Line> line;
    try {
      line = co_await reader.next();
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      co_return InvokeError::io(std::string("stdout read: ") + e.what());
    }
    if (!line) break;
    if (line->oversized) {
      fold.oversized_line(line->bytes, kLineCap);
      continue;
    }
    fold.padded_line(line->text);
  }
  note_lines("claude-code", fold.result());
  co_return co_await finish_stream(child, drain, std::move(fold.result()), dropped);
}

Task<Outcome> run_codex_stream(Host host, std::shared_ptr<Child> child, std::shared_ptr<Drain> drain, Emitter emitter,
                               std::uint32_t dropped) {
  const auto start = host.clock->monotonic_now();
  CodexFold fold(std::move(emitter));
  LineReader reader(child);
  std::uint64_t oversized = 0;
  for (;;) {
    std::optional<Line> line;
    try {
      line = co_await reader.next();
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      co_return InvokeError::io(std::string("stdout read: ") + e.what());
    }
    if (!line) break;
    if (line->oversized) {
      ++oversized;
      continue;
    }
    fold.line(line->text);
  }
  auto r = fold.finish(elapsed_ms(host, start));
  r.oversized_lines = oversized;
  note_lines("codex", r);
  co_return co_await finish_stream(child, drain, std::move(r), dropped);
}

// A streaming child (stdin piped) once started, and its stderr's drain. The child is ended after
// the race, however the race ended.
struct StreamStart {
  ChildHold hold;
  std::shared_ptr<Drain> drain;
};

// Starts the streaming child into `into`, under the race like the rest of the run. On the blocking
// pool: the start waits there for the child's keeper to report the child's exec, and the race's
// deadline and its cancellation (Ctrl-C included) reach that wait as the job's stop, so a keeper
// that never runs holds the start no longer than the run's limit.
Task<std::optional<InvokeError>> start_streaming(Host host, gax_process::Spec spec, std::shared_ptr<StreamStart> into) {
  spec.in = gax_process::Spec::Stdio::pipe;
  auto start = gax_async::spawn_blocking(
      [processes = host.processes, spec = std::move(spec)](std::stop_token) { return processes->spawn(spec); });
  auto child = co_await std::move(start);
  if (!child) co_return InvokeError::spawn(child.error());
  into->hold.child = std::make_shared<Child>(std::move(*child));
  into->drain = std::make_shared<Drain>();
  gax_async::spawn(drain_stderr(into->hold.child, into->drain));
  co_return std::nullopt;
}

Task<std::optional<InvokeError>> feed(std::shared_ptr<Child> child, std::string data, bool newline) {
  bool ok = false;
  try {
    ok = co_await child->write_stdin(std::move(data));
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    co_return InvokeError::setup(std::string("stdin write: ") + e.what());
  }
  if (!ok) co_return InvokeError::setup("stdin write: Broken pipe");
  if (newline) {
    try {
      ok = co_await child->write_stdin("\n");
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      co_return InvokeError::setup(std::string("stdin newline: ") + e.what());
    }
    if (!ok) co_return InvokeError::setup("stdin newline: Broken pipe");
  }
  child->close_stdin();
  co_return std::nullopt;
}

// Descendants that could not be signalled go into the result, or the error, by pid.
void note_left_behind(Outcome& outcome, const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  invoke_log().warn("agent descendants could not be signalled and were left running count={}", pids.size());
  auto& into = std::holds_alternative<InvokeResult>(outcome) ? std::get<InvokeResult>(outcome).left_behind
                                                             : std::get<InvokeError>(outcome).left_behind;
  for (pid_t p : pids) into.push_back(p);
}

// After the race: the agent and every descendant of it are gone before the result goes back (after
// a normal end they are already; after a time-out or a cancellation they are killed now). The end
// is bounded: it never waits for a descendant it may not signal, it names it in the outcome.
Task<void> end_child(std::string_view adapter, std::shared_ptr<Child> child, Outcome& outcome) {
  gax_process::ExitStatus status;
  try {
    status = co_await child->terminate(std::chrono::milliseconds(0));
  } catch (const std::exception&) {
    // Dropping the child still kills them; the run's own result stands.
  }
  const auto left = child->left_behind();
  if (!child->keeper_lost()) {
    note_left_behind(outcome, left);
    co_return;
  }
  // One warning says both.
  warn_keeper_lost(adapter, child->pid(), left.size());
  // A failure of the child's pipes (the task's write, the output's read) came of the keeper's loss:
  // the loss is what is said. A time-out or a cancellation stands.
  if (const auto* e = std::get_if<InvokeError>(&outcome);
      e && (e->kind == InvokeError::Kind::setup || e->kind == InvokeError::Kind::io)) {
    InvokeResult r;
    r.is_error = true;
    r.error = keeper_lost_error(child->pid(), status);
    outcome = std::move(r);
  }
  auto& into = std::holds_alternative<InvokeResult>(outcome) ? std::get<InvokeResult>(outcome).left_behind
                                                             : std::get<InvokeError>(outcome).left_behind;
  for (pid_t p : left) into.push_back(p);
}

// The task goes in under the same race as the reading: an agent that never reads its stdin (a full
// pipe blocks the write) must not hold the run past its time-out or its cancellation.
Task<Outcome> fed_then(std::shared_ptr<Child> child, std::string data, bool newline, Task<Outcome> run) {
  auto fed = co_await feed(std::move(child), std::move(data), newline);
  if (fed) co_return *fed;
  co_return co_await std::move(run);
}

// Reads a started child's stream to its outcome.
using StreamReading = std::move_only_function<Task<Outcome>(std::shared_ptr<Child>, std::shared_ptr<Drain>)>;

// The start, then the input on stdin and the reading of the stream: all of it under the race.
Task<Outcome> started_then(Host host, gax_process::Spec spec, std::shared_ptr<StreamStart> s, std::string input,
                           bool newline, StreamReading read) {
  const auto failed = co_await start_streaming(host, std::move(spec), s);
  if (failed) co_return *failed;
  co_return co_await fed_then(s->hold.child, std::move(input), newline, read(s->hold.child, s->drain));
}

Task<Outcome> invoke_claude_code(Host host, std::string binary, std::string task, InvokeOptions o, Emitter emitter,
                                 CancelFlag cancel) {
  log_start("claude-code", binary, task);
  std::optional<TempPath> config_dir;
  if (o.isolate_network) {
    if (auto ok = claude_sandbox_available(*host.env); !ok) co_return ok.error();
    if (auto ok = claude_isolation_auth(*host.env); !ok) co_return ok.error();
    auto dir = make_temp_dir(host.temp_dir, "gax-claude-config-");
    if (!dir) co_return InvokeError::setup("create an isolated Claude Code config dir: " + dir.error());
    config_dir = std::move(*dir);
  }
  const auto timeout = resolved_timeout_secs(o.timeout_secs);
  auto mcp = write_mcp_config(o.mcp_endpoint, o.mcp_config_dir, host.temp_dir);
  if (!mcp) co_return mcp.error();
  std::optional<fs::path> mcp_path;
  if (*mcp) mcp_path = (*mcp)->path();
  auto spec = base_spec(host, binary, "claude-code", build_claude_args(o, mcp_path), o);
  if (config_dir) spec.env_set.insert_or_assign("CLAUDE_CONFIG_DIR", config_dir->path().string());
  auto message = build_user_message(task, o.attachments);
  const auto total = static_cast<std::uint32_t>(o.attachments.size());
  const std::uint32_t dropped = total > message.second ? total - message.second : 0;
  auto started = std::make_shared<StreamStart>();
  auto run = started_then(host, std::move(spec), started, std::move(message.first), true,
                          [emitter = std::move(emitter), dropped](auto child, auto drain) mutable {
                            return run_claude_stream(std::move(child), std::move(drain), std::move(emitter), dropped);
                          });
  auto outcome = co_await await_invocation(std::move(run), timeout, cancel);
  if (started->hold.child) co_await end_child("claude-code", started->hold.child, outcome);
  co_return outcome;
}

Task<Outcome> invoke_codex(Host host, std::string binary, std::string task, InvokeOptions o, Emitter emitter,
                           CancelFlag cancel) {
  log_start("codex", binary, task);
  std::optional<IsolatedCodexHome> codex_home;
  if (o.isolate_network || o.isolate_config) {
    auto h = IsolatedCodexHome::prepare(*host.env, host.home_dir(), host.temp_dir);
    if (!h) co_return h.error();
    codex_home.emplace(std::move(*h));
  }
  const auto timeout = resolved_timeout_secs(o.timeout_secs);
  const auto args = build_codex_args(o, o.mcp_endpoint);
  const auto images = static_cast<std::uint32_t>(std::count(args.begin(), args.end(), "--image"));
  const auto total = static_cast<std::uint32_t>(o.attachments.size());
  const std::uint32_t dropped = total > images ? total - images : 0;
  auto spec = base_spec(host, binary, "codex", args, o);
  if (codex_home) spec.env_set.insert_or_assign("CODEX_HOME", codex_home->dir().string());
  auto started = std::make_shared<StreamStart>();
  auto run =
      started_then(host, std::move(spec), started, std::move(task), false,
                   [host, emitter = std::move(emitter), dropped](auto child, auto drain) mutable {
                     return run_codex_stream(host, std::move(child), std::move(drain), std::move(emitter), dropped);
                   });
  auto outcome = co_await await_invocation(std::move(run), timeout, cancel);
  if (started->hold.child) co_await end_child("codex", started->hold.child, outcome);
  co_return outcome;
}

// A collecting run keeps the time-out itself, so that what could not be signalled at its end is
// known; the race (a little later, see kCollectSlack) still bounds it, and its cancellation drops the
// child, which ends the whole group.
constexpr auto kCollectSlack = std::chrono::seconds(3);

Task<std::expected<gax_process::Output, std::string>> collect(Host host, gax_process::Spec spec,
                                                              std::optional<std::uint64_t> timeout_secs) {
  spec.in = gax_process::Spec::Stdio::null;
  spec.output_limit = kCollectCap;
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  const auto limit = timeout_secs && *timeout_secs <= kLongest
                         ? std::chrono::milliseconds(std::chrono::seconds(*timeout_secs))
                         : std::chrono::milliseconds(0);
  co_return co_await host.processes->run(std::move(spec), limit, std::chrono::milliseconds(200));
}

// A collected run that timed out: the race's own error, with what was left behind.
std::optional<InvokeError> collect_timed_out(const gax_process::Output& out,
                                             std::optional<std::uint64_t> timeout_secs) {
  if (!out.timed_out) return std::nullopt;
  auto e = InvokeError::timeout(timeout_secs.value_or(0));
  for (pid_t p : out.left_behind) e.left_behind.push_back(p);
  return e;
}

void note_cut(std::string_view adapter, const gax_process::Output& out) {
  if (out.out_cut || out.err_cut)
    invoke_log().warn(
        "agent output passed the {}-byte cap; the rest was not read adapter={} stdout_cut={} stderr_cut={}",
        kCollectCap, adapter, out.out_cut, out.err_cut);
}

Task<Outcome> run_gemini(Host host, gax_process::Spec spec, gax_base::Clock::MonotonicTime start, std::uint32_t dropped,
                         Emitter emitter, std::optional<std::uint64_t> timeout_secs) {
  auto out = co_await collect(host, std::move(spec), timeout_secs);
  if (!out) co_return InvokeError::spawn(out.error());
  if (auto late = collect_timed_out(*out, timeout_secs)) co_return *late;
  note_cut("gemini", *out);
  InvokeResult r;
  for (pid_t p : out->left_behind) r.left_behind.push_back(p);
  r.answer = std::string(gax_base::trim_white_space(gax_base::utf8_lossy(out->out)));
  r.duration_ms = elapsed_ms(host, start);
  r.dropped_attachments = dropped;
  if (out->keeper_lost) {
    warn_keeper_lost("gemini", out->pid, out->left_behind.size());
    r.is_error = true;
    r.error = keeper_lost_error(out->pid, out->status);
  } else if (!out->status.success()) {
    r.is_error = true;
    r.error = "exit code " + std::to_string(exit_code(out->status)) + ": " +
              std::string(gax_base::trim_white_space(gax_base::utf8_lossy(out->err)));
  } else if (!r.answer.empty()) {
    if (emitter) emitter(synth_assistant_event("", boost::json::object{{"type", "text"}, {"text", r.answer}}));
  } else {
    r.is_error = true;
    r.error = "gemini produced no stdout output";
  }
  co_return r;
}

Task<Outcome> invoke_gemini(Host host, std::string binary, std::string task, InvokeOptions o, Emitter emitter,
                            CancelFlag cancel) {
  log_start("gemini", binary, task);
  if (o.mcp_endpoint && !o.mcp_endpoint->empty()) {
    invoke_log().warn(
        "mcp_endpoint supplied but Gemini CLI v0.1.x doesn't support --mcp-config; agent will run without GAX's MCP "
        "namespace adapter=gemini");
  }
  const auto timeout = resolved_timeout_secs(o.timeout_secs);
  const auto start = host.clock->monotonic_now();
  auto staged = stage_gemini_images(o.attachments, host.temp_dir);
  const auto total = static_cast<std::uint32_t>(o.attachments.size());
  const auto n = static_cast<std::uint32_t>(staged.paths.size());
  const std::uint32_t dropped = total > n ? total - n : 0;
  std::optional<std::string> dir_text;
  if (staged.dir) dir_text = gax_base::utf8_lossy(staged.dir->path().native());
  auto spec = base_spec(host, binary, "gemini", build_gemini_args(o, task, staged.paths, dir_text), o);
  spec.env_set.insert_or_assign("GEMINI_CLI_TRUST_WORKSPACE", "true");
  auto run = run_gemini(host, std::move(spec), start, dropped, std::move(emitter), timeout);
  co_return co_await await_invocation(std::move(run), timeout, cancel, kCollectSlack);
}

Task<Outcome> run_mini(Host host, gax_process::Spec spec, gax_base::Clock::MonotonicTime start, fs::path trajectory,
                       std::uint32_t dropped, Emitter emitter, std::optional<std::uint64_t> timeout_secs) {
  auto out = co_await collect(host, std::move(spec), timeout_secs);
  if (!out) co_return InvokeError::spawn(out.error());
  if (auto late = collect_timed_out(*out, timeout_secs)) co_return *late;
  note_cut("mini-swe-agent", *out);
  const std::string err = gax_base::utf8_lossy(out->err);
  const auto ms = elapsed_ms(host, start);
  if (out->keeper_lost) warn_keeper_lost("mini-swe-agent", out->pid, out->left_behind.size());
  std::ifstream in(trajectory, std::ios::binary);
  if (!in && out->keeper_lost) {
    InvokeResult r;
    r.duration_ms = ms;
    r.dropped_attachments = dropped;
    r.is_error = true;
    r.error = keeper_lost_error(out->pid, out->status);
    for (pid_t p : out->left_behind) r.left_behind.push_back(p);
    co_return r;
  }
  if (!in) {
    const std::string why = std::strerror(errno);
    const auto trimmed = gax_base::trim_white_space(err);
    std::string detail;
    if (trimmed.empty()) {
      detail = "exit code " + std::to_string(exit_code(out->status));
    } else {
      std::vector<std::string_view> lines;
      std::string_view rest = trimmed;
      for (;;) {
        const auto nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) detail += '\n';
        detail += lines[i];
      }
    }
    co_return InvokeError::setup("mini-swe-agent wrote no trajectory to " + gax_base::utf8_lossy(trajectory.native()) +
                                 " (" + why + "); it exited before the agent loop started: " + detail);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_mini_trajectory(text, ms);
  if (auto* e = std::get_if<InvokeError>(&parsed)) co_return *e;
  auto r = std::get<InvokeResult>(std::move(parsed));
  r.dropped_attachments = dropped;
  for (pid_t p : out->left_behind) r.left_behind.push_back(p);
  if (out->keeper_lost) {
    r.is_error = true;
    r.error = keeper_lost_error(out->pid, out->status);
  } else if (!r.is_error && !out->status.success()) {
    r.is_error = true;
    r.error = "mini-swe-agent submitted but exited " + std::to_string(exit_code(out->status)) + ": " +
              std::string(gax_base::trim_white_space(err));
  }
  if (emitter && !r.answer.empty())
    emitter(synth_assistant_event("", boost::json::object{{"type", "text"}, {"text", r.answer}}));
  co_return r;
}

Task<Outcome> invoke_mini_swe_agent(Host host, std::string binary, std::string task, InvokeOptions o, Emitter emitter,
                                    CancelFlag cancel) {
  log_start("mini-swe-agent", binary, task);
  if ((!o.model || gax_base::is_blank(*o.model)) && !host.env->get("MSWEA_MODEL_NAME")) {
    co_return InvokeError::setup(
        "mini-swe-agent has no default model \u2014 pass a model to pin the backbone (`--external-model "
        "openai/gpt-5.5`, a litellm id including the provider prefix) or set MSWEA_MODEL_NAME");
  }
  if (o.mcp_endpoint && !o.mcp_endpoint->empty()) {
    invoke_log().warn(
        "mcp_endpoint supplied but mini-swe-agent has no MCP support (bash is its only tool); the agent runs without "
        "GAX's MCP namespace adapter=mini-swe-agent");
  }
  if (o.allowed_tools) {
    invoke_log().warn(
        "allowed_tools supplied but mini-swe-agent has no tool allowlist (bash is its only tool); the setting is "
        "ignored adapter=mini-swe-agent");
  }
  const auto dropped = static_cast<std::uint32_t>(o.attachments.size());
  if (dropped > 0)
    invoke_log().warn("mini-swe-agent has no image input; attachments dropped adapter=mini-swe-agent dropped={}",
                      dropped);
  const auto timeout = resolved_timeout_secs(o.timeout_secs);
  auto dir = make_temp_dir(host.temp_dir, "gax-mini-traj-");
  if (!dir) co_return InvokeError::setup("could not create trajectory temp dir: " + dir.error());
  const fs::path trajectory = dir->path() / "run.traj.json";
  const auto start = host.clock->monotonic_now();
  auto spec = base_spec(host, binary, "mini-swe-agent", build_mini_swe_agent_args(o, task, trajectory, timeout), o);
  spec.env_set.insert_or_assign("MSWEA_CONFIGURED", "true");
  spec.env_set.insert_or_assign("MSWEA_SILENT_STARTUP", "1");
  auto run = run_mini(host, std::move(spec), start, trajectory, dropped, std::move(emitter), timeout);
  co_return co_await await_invocation(std::move(run), timeout, cancel, kCollectSlack);
}

}  // namespace

Task<Outcome> invoke(Host host, std::string id, std::string task, InvokeOptions options) {
  co_return co_await invoke_with_emitter_and_cancel(std::move(host), std::move(id), std::move(task), std::move(options),
                                                    {}, nullptr);
}

Task<Outcome> invoke_with_emitter(Host host, std::string id, std::string task, InvokeOptions options, Emitter emitter) {
  co_return co_await invoke_with_emitter_and_cancel(std::move(host), std::move(id), std::move(task), std::move(options),
                                                    std::move(emitter), nullptr);
}

Task<Outcome> invoke_with_emitter_and_cancel(Host host, std::string id, std::string task, InvokeOptions options,
                                             Emitter emitter, CancelFlag cancel) {
  auto specs = co_await detection::detect(host);
  const types::ExternalAgentSpec* spec = nullptr;
  for (const auto& s : specs) {
    if (s.id == id) {
      spec = &s;
      break;
    }
  }
  if (!spec) co_return InvokeError::spawn("no detected external agent with id `" + gax_base::excerpt(id) + "`");
  if (!spec->execution.runnable) {
    co_return InvokeError::spawn("external agent `" + id +
                                 "` is installed but cannot be executed: " + spec->execution.reason);
  }
  if (spec->health && spec->health->status == health::HealthStatus::not_executable) {
    co_return InvokeError::spawn("external agent `" + id + "` is installed but cannot be executed: " +
                                 spec->health->reason.value_or("binary is not executable"));
  }
  if (auto reason = recursion::spawn_block_reason(*host.env, id)) {
    invoke_log().warn("external agent invocation refused (cycle guard) adapter={} reason={}", id, *reason);
    co_return InvokeError::spawn(*reason);
  }
  const auto adapter = types::adapter_from_wire(id);
  if (!adapter) co_return InvokeError::spawn("unknown adapter id: " + gax_base::excerpt(id));
  if (options.isolate_network && *adapter != types::AdapterId::claude_code && *adapter != types::AdapterId::codex) {
    co_return InvokeError::setup("external agent `" + id +
                                 "` cannot be run without network access: GAX has no verified way to cut its web "
                                 "access, so it refuses rather than run it with the web");
  }
  if (options.isolate_config && !options.isolate_network && *adapter != types::AdapterId::codex) {
    co_return InvokeError::setup("external agent `" + id +
                                 "` cannot be run without its user's own configuration while keeping its login, so "
                                 "it refuses rather than load that configuration; use `external:codex` for this work");
  }
  std::string binary = spec->binary_path;
  switch (*adapter) {
    case types::AdapterId::claude_code:
      co_return co_await invoke_claude_code(host, std::move(binary), std::move(task), std::move(options),
                                            std::move(emitter), std::move(cancel));
    case types::AdapterId::codex:
      co_return co_await invoke_codex(host, std::move(binary), std::move(task), std::move(options), std::move(emitter),
                                      std::move(cancel));
    case types::AdapterId::gemini:
      co_return co_await invoke_gemini(host, std::move(binary), std::move(task), std::move(options), std::move(emitter),
                                       std::move(cancel));
    case types::AdapterId::mini_swe_agent:
      co_return co_await invoke_mini_swe_agent(host, std::move(binary), std::move(task), std::move(options),
                                               std::move(emitter), std::move(cancel));
  }
  co_return InvokeError::spawn("unknown adapter id: " + gax_base::excerpt(id));
}

}  // namespace gax_external_agents::runner
