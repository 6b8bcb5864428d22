// The tests' reach into a child's state: the lock of it, which no public call holds while the
// caller's code runs.
#pragma once

namespace gax_base {
class ForkAwareMutex;
}

namespace gax_process {

class Child;

struct ChildTestAccess {
  static gax_base::ForkAwareMutex& state_lock(const Child& child);
};

}  // namespace gax_process
