// Who holds a claim or a pending record: a process named so that another
// process can tell whether it still runs. A pid alone is not enough: pids are
// reused, and a record may outlive a reboot. The boot id
// (/proc/sys/kernel/random/boot_id) and the process's start time (in clock
// ticks since boot, /proc/<pid>/stat) name one process for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gax_workflow::detail {

struct ProcessOwner {
  std::string boot_id;
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;

  // The text form "<boot id>/<pid>/<start ticks>".
  std::string text() const;
  static std::optional<ProcessOwner> parse(std::string_view text);
  bool operator==(const ProcessOwner&) const = default;
};

// This process.
const ProcessOwner& current_owner();

// The owner still runs: same boot, its pid alive, and started at the same
// moment. An owner of another boot, or whose text cannot be read, is gone.
bool owner_alive(const ProcessOwner& owner);
bool owner_text_alive(std::string_view text);

}  // namespace gax_workflow::detail
