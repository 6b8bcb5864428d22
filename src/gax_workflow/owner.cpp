#include "gax_workflow/owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace gax_workflow::detail {

namespace {

std::string read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// Fields 3 (the state) and 22 (the start time in clock ticks since boot) of
// /proc/<pid>/stat. The command name (field 2) may hold spaces and
// parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> stat_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 1));
  std::string field;
  ProcStat st;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 3) st.state = field.empty() ? '?' : field[0];
  }
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), st.start_ticks);
  if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return st;
}

}  // namespace

std::string ProcessOwner::text() const {
  return boot_id + "/" + std::to_string(pid) + "/" + std::to_string(start_ticks);
}

std::optional<ProcessOwner> ProcessOwner::parse(std::string_view text) {
  const auto a = text.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  ProcessOwner o;
  o.boot_id = std::string(text.substr(0, a));
  const auto pid = text.substr(a + 1, b - a - 1);
  const auto start = text.substr(b + 1);
  auto r1 = std::from_chars(pid.data(), pid.data() + pid.size(), o.pid);
  if (r1.ec != std::errc() || r1.ptr != pid.data() + pid.size() || o.pid <= 0) return std::nullopt;
  auto r2 = std::from_chars(start.data(), start.data() + start.size(), o.start_ticks);
  if (r2.ec != std::errc() || r2.ptr != start.data() + start.size()) return std::nullopt;
  if (o.boot_id.empty()) return std::nullopt;
  return o;
}

const ProcessOwner& current_owner() {
  // Not cached across fork: a child has its own pid and start time.
  thread_local ProcessOwner cached;
  const auto pid = static_cast<std::int64_t>(::getpid());
  if (cached.pid != pid) {
    ProcessOwner o;
    o.boot_id = read_boot_id();
    o.pid = pid;
    if (auto st = stat_of(pid)) o.start_ticks = st->start_ticks;
    cached = std::move(o);
  }
  return cached;
}

bool owner_alive(const ProcessOwner& owner) {
  const auto& me = current_owner();
  if (owner.boot_id != me.boot_id) return false;
  if (owner.pid == me.pid) return owner.start_ticks == me.start_ticks;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno != EPERM) return false;
  auto st = stat_of(owner.pid);
  // A process that cannot be looked at but answers kill() counts as alive.
  if (!st) return true;
  // A killed process that its parent has not reaped yet runs no more.
  if (st->state == 'Z' || st->state == 'X') return false;
  return st->start_ticks == owner.start_ticks;
}

bool owner_text_alive(std::string_view text) {
  auto o = ProcessOwner::parse(text);
  return o && owner_alive(*o);
}

}  // namespace gax_workflow::detail
