// An approval decision on a ledger of 1,000,000 records, as the Python entry makes it: the ledger
// opened at its path, one decision recorded (one synced line). Beside it, the limit: a raw
// write + fdatasync of a line of the same length on the same disk. Also printed: the first open of
// the ledger (reading every record), which a process pays once.
//
// Run it where ledgers live: GAX_BENCH_DIR (default: the current directory). On a tmpfs a sync
// costs nothing and the ratio shows the work around it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gax_policy/permission/ledger.hpp"

namespace {

namespace perm = gax_policy::permission;

constexpr std::size_t kRecords = 1'000'000;
// GAX_BENCH_DECISIONS overrides how many decisions are timed.
int decisions() {
  const char* n = std::getenv("GAX_BENCH_DECISIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 30;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

perm::ApprovalRecord record(std::size_t i) {
  perm::ApprovalRecord r;
  r.fingerprint = "tool_call|shell|{\"command\":\"task " + std::to_string(i) + "\"}";
  r.required_tier = perm::PermissionTier::full_access;
  r.decision = i % 2 == 0 ? perm::ApprovalDecision::approved : perm::ApprovalDecision::rejected;
  r.reviewer = "reviewer";
  r.reason = "checked";
  r.decided_at = gax_base::now_utc();
  return r;
}

}  // namespace

int main() {
  const char* base = std::getenv("GAX_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base ? base : ".") / ".bench-ledger-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path path = dir / "ledger.jsonl";
  {
    std::string text;
    text.reserve(kRecords * 200);
    for (std::size_t i = 0; i < kRecords; ++i) text += perm::approval_record_line(record(i)) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      std::perror("write ledger");
      return 1;
    }
    ::close(fd);
    std::printf("ledger: %zu records, %.1f MB\n", kRecords, text.size() / 1e6);
  }

  // The first open reads every record.
  auto t0 = std::chrono::steady_clock::now();
  auto first = perm::ApprovalLedger::with_journal(path);
  const double first_open_s = seconds_since(t0);
  if (!first || first->size() != kRecords) {
    std::fprintf(stderr, "ledger did not load\n");
    return 1;
  }

  // Each decision as the Python entry makes it (open at the path, record one decision), taking
  // turns with the limit (a line of the same length written and synced, nothing else), so that a
  // disk whose sync time drifts weighs on both alike.
  const std::filesystem::path raw_path = dir / "raw.jsonl";
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  double decision_s = 1e300, raw_s = 1e300;
  std::size_t line_size = 0;
  const int kDecisions = decisions();
  for (int i = 0; i < kDecisions; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto ledger = perm::ApprovalLedger::with_journal(path);
    if (!ledger) std::abort();
    auto r = ledger->record_decision("tool_call|shell|{\"command\":\"new " + std::to_string(i) + "\"}",
                                     perm::PermissionTier::full_access, perm::ApprovalDecision::rejected, "reviewer",
                                     "checked", std::nullopt, gax_base::now_utc());
    if (!r) std::abort();
    decision_s = std::min(decision_s, seconds_since(t));
    line_size = perm::approval_record_line(*r).size() + 1;
    const std::string row = std::string(line_size - 1, 'r') + "\n";
    t = std::chrono::steady_clock::now();
    if (::write(fd, row.data(), row.size()) != static_cast<ssize_t>(row.size()) || ::fdatasync(fd) != 0) std::abort();
    raw_s = std::min(raw_s, seconds_since(t));
  }
  ::close(fd);

  std::printf("first open (reads %zu records): %.3f s\n", kRecords, first_open_s);
  std::printf(
      "decision (open + record one synced line), best of %d: %.1f us; raw write+fdatasync of a %zu-byte line: "
      "%.1f us; ratio %.2f\n",
      kDecisions, decision_s * 1e6, line_size, raw_s * 1e6, decision_s / raw_s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
