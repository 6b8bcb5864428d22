// The keeper: a small program of ours (gax-keeper, beside the module) between this process and a
// child, started by exec in a process group of its own and marked as the subreaper of everything
// below it. A descendant that detaches (a new session, a double fork) is re-parented to the keeper
// when its parent dies, never to init, so the keeper can always find it: when the child exits, when
// asked to end, or when this process ends (it watches a pidfd of its parent, not a descriptor a
// forked copy of us could hold), it kills and reaps every descendant, then exits with the child's
// own status. The mark is the keeper's, not this process's: our other children and any waitpid(-1)
// here never meet an adopted orphan. Nothing of this process's memory or code is in the keeper.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace gax_process::internal {

struct KeeperLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay in ours
  enum class Group { process_group, session, none } group = Group::process_group;
  // The standard streams' actions (the child's 0..2 are the keeper's), without a closefrom: the
  // keeper's own descriptors are added after them, and the keeper closes everything else itself.
  posix_spawn_file_actions_t* stdio = nullptr;
  // Descriptors the stdio actions read from: the keeper's are placed where none of them are.
  std::vector<int> stdio_sources{};
};

struct Keeper {
  pid_t pid = -1;
  pid_t child = -1;  // the child the keeper started
  // Our end of the keeper's control socket: a byte holding a signal number is sent on to the child
  // (its group, or the child alone with Group::none) while it runs; SIGKILL, or the socket's
  // closing, ends the child and every descendant. After the keeper exits it holds the keeper's
  // report (see KeeperReport).
  int control = -1;
  // How the child was asked to start (its group or session is the one ended with it).
  KeeperLaunch::Group group = KeeperLaunch::Group::process_group;
};

// Sets `flags` on `attr`, with an empty signal mask and every signal at its default disposition:
// the child (a keeper or a program of its own) starts with nothing of our threads' mask or of what
// we ignore. Returns 0 or an errno value.
int set_default_signals(posix_spawnattr_t* attr, short flags);

// The keeper program: gax-keeper in the directory of the binary this code is linked into (the
// module, or a test), else the one of this build. Empty when there is none.
const std::string& keeper_program();

// Tests only: the program the starts from now on run in place of keeper_program() (a stand-in
// that misbehaves before it execs the real one); null goes back to it. The string is the
// caller's and must outlive its use. Never set outside the C++ tests.
void set_keeper_program_for_tests(const std::string* program);

// Starts the keeper, which starts the child. The error is an errno value: of the child's exec
// (a missing program, a bad working directory) or of the keeper's own set-up.
// On success, ownership of `control` passes to the caller.
int start_keeper(const KeeperLaunch& launch, Keeper& out);

// start_keeper in its two steps, for a caller whose own descriptors for the child must close
// before the wait: launch_keeper starts the keeper inside a NoForkSection (gax_base/fork.hpp),
// which the caller may widen to cover its own, and hands out the read end of the keeper's report
// pipe; await_keeper reads the report until the child's exec (or its failure), and gives up
// (ECANCELED) when the blocking job it runs in is asked to stop, looked at every 20 ms, or
// (ETIMEDOUT) after `limit`: its child's exec takes a few milliseconds, or far longer for a large
// program on a cold disk. A start it gives up, or that failed, is abandoned (abandon_keeper): it
// leaves no keeper or child behind, and `out` empty, whatever the keeper does.
inline constexpr std::chrono::milliseconds kStartLimit{30'000};
int launch_keeper(const KeeperLaunch& launch, Keeper& out, int& report);
int await_keeper(Keeper& out, int report, std::chrono::milliseconds limit = kStartLimit);

// Ends a keeper this process gives up on (a start given up or failed, one whose exit cannot be
// watched), bounded whatever the keeper does: the close of its control socket asks it to end its
// child and what is below it, and it gets kAbandonPatience to do so and exit. One that does not
// (stopped, slow) is ended here: it is stopped, the child it reported (`k.child`, -1 for none) is
// killed with its group (Group::process_group, Group::session) while its pidfd shows it alive,
// everything below the keeper is stopped and killed (kill_stopped_tree), and whatever is left in
// the keeper's own group; the keeper is reaped. `k` is left empty.
inline constexpr std::chrono::milliseconds kAbandonPatience{30};
void abandon_keeper(Keeper& k);

// What a keeper that exited said on its control socket: the pids of descendants it could not signal
// (native int32s), then a 0 once it had ended the run itself. Without that end the keeper was
// killed (or crashed) on the way, and what was below it is no longer known to it.
struct KeeperReport {
  std::vector<pid_t> refused{};
  bool ended = false;
};
KeeperReport read_report(int control);

// SIGKILL to every process below `root` (this process's child, not yet reaped), found through the
// children lists, round after round as the killed ones' children are re-parented, until only dead
// ones are left or `rounds` rounds (10 ms apart) were made. Pids that refuse the signal are added to
// `refused`.
void kill_tree(pid_t root, int rounds, std::vector<pid_t>& refused);

// The parent of `pid` as /proc tells it; -1 when it cannot be read.
pid_t parent_of(pid_t pid);

// SIGKILL to `root` (`root_fd`, a pidfd of it) and to every process below it, for a tree whose keeper
// is gone: each process is first stopped, top down, so that none forks or reaps while its children
// are read (a stopped parent keeps its children's pids theirs), then all are killed. Each one is
// signalled through a pidfd opened while its parent was seen to be the one found above it. Pids
// that refuse the signals are added to `refused` (what is below them is still walked).
void kill_stopped_tree(pid_t root, int root_fd, std::vector<pid_t>& refused);

// The two below walk every process of the machine (and, for holders, each one's descriptors): they
// serve only the end of a run whose keeper did not end it, never a run's ordinary end.

// SIGKILL to every process whose process group (session, when `session`) is `id`. Pids that refuse
// the signal are added to `refused`. Returns how many were found.
int kill_members(pid_t id, bool session, std::vector<pid_t>& refused);

// One end of a pipe: the pipe's inode and the end's access mode (O_RDONLY, O_WRONLY).
struct PipeEnd {
  ino_t inode = 0;
  int mode = 0;
};

// SIGKILL to every other process that holds one of `ends` (the end itself, not the pipe's other
// one: a copy of our own end in a forked process of ours is no leftover). Pids that refuse the
// signal are added to `refused`.
void kill_holders(const std::vector<PipeEnd>& ends, std::vector<pid_t>& refused);

}  // namespace gax_process::internal
