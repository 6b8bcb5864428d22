// The keeper: a process of our own between this process and a child, marked as the subreaper of
// everything below it. A descendant that detaches (a new session, a double fork) is re-parented to
// the keeper when its parent dies, never to init, so the keeper can always find it: when the child
// exits, or when asked to end, the keeper kills and reaps every descendant, then exits with the
// child's own status. The mark is the keeper's, not this process's: our other children and any
// waitpid(-1) here never meet an adopted orphan.
#pragma once

#include <sys/types.h>

namespace gax_process::internal {

// Everything the keeper and the child need, prepared before the fork: after it only
// async-signal-safe calls are made (no allocation), since other threads may hold any lock.
struct KeeperLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay in ours
  enum class Group { process_group, session, none } group = Group::process_group;
  // Per standard stream of the child: -2 the null device, -1 inherited, else the descriptor it becomes.
  int stdio[3] = {-1, -1, -1};
};

struct Keeper {
  pid_t pid = -1;
  // Our end of the keeper's control socket: a byte holding a signal number is sent on to the child
  // (its group, or the child alone with Group::none) while it runs; SIGKILL, or the socket's
  // closing (this process gone included), ends the child and every descendant.
  int control = -1;
};

// Starts the keeper, which starts the child. The error is an errno value: of the child's exec
// (a missing program, a bad working directory) or of the keeper's own set-up.
// On success, ownership of `control` passes to the caller.
int start_keeper(const KeeperLaunch& launch, Keeper& out);

}  // namespace gax_process::internal
