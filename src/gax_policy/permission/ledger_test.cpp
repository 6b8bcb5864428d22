#include "gax_policy/permission/ledger.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "gax_base/fork.hpp"
#include "gax_base/id.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_policy::permission {
namespace {

namespace fs = std::filesystem;
using T = PermissionTier;

using gax_testing::TempDir;

using gax_testing::read_file;

void write_file(const fs::path& p, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  fs::permissions(p, perms);
}

ApprovalRecord make(std::string fp, ApprovalDecision d, std::optional<std::string> evidence = std::nullopt) {
  ApprovalRecord r;
  r.fingerprint = std::move(fp);
  r.required_tier = T::sandbox_edit;
  r.decision = d;
  r.reviewer = "alice";
  r.reason = "because";
  r.evidence = std::move(evidence);
  r.decided_at = gax_base::parse_rfc3339("2025-03-01T09:30:00.250Z").value();
  return r;
}

constexpr std::string_view kLine =
    R"({"fingerprint":"fp","required_tier":"sandbox_edit","decision":"approved","reviewer":"alice","reason":"because","evidence":null,"decided_at":"2025-03-01T09:30:00.250+00:00"})";

TEST(ApprovalRecordJson, LineFormAndReading) {
  EXPECT_EQ(approval_record_line(make("fp", ApprovalDecision::approved)), kLine);
  auto back = gax_json::from_str<ApprovalRecord>(kLine);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->decided_at, make("fp", ApprovalDecision::approved).decided_at);
  // Evidence may be missing; other fields are required.
  auto no_evidence = gax_json::from_str<ApprovalRecord>(
      R"({"fingerprint":"f","required_tier":"read_only","decision":"rejected","reviewer":"r","reason":"x","decided_at":"2025-01-01T00:00:00Z"})");
  ASSERT_TRUE(no_evidence.has_value());
  EXPECT_EQ(no_evidence->evidence, std::nullopt);
  EXPECT_EQ(
      gax_json::from_str<ApprovalRecord>(
          R"({"fingerprint":"f","required_tier":"read_only","decision":"approved","reason":"x","decided_at":"2025-01-01T00:00:00Z"})")
          .error()
          .text,
      "missing field `reviewer`");
  EXPECT_EQ(gax_json::from_str<ApprovalRecord>("5").error().text,
            "invalid type: integer `5`, expected struct ApprovalRecord");
}

TEST(ApprovalLedger, InMemoryRecordAndLookup) {
  ApprovalLedger ledger;
  EXPECT_FALSE(ledger.lookup("x").has_value());
  ASSERT_TRUE(ledger.record(make("x", ApprovalDecision::approved)).has_value());
  ASSERT_TRUE(ledger.record(make("x", ApprovalDecision::rejected)).has_value());
  ASSERT_TRUE(ledger.lookup("x").has_value());
  EXPECT_EQ(ledger.lookup("x")->decision, ApprovalDecision::rejected);
  EXPECT_EQ(ledger.size(), 1u);
  const auto stamp = gax_base::parse_rfc3339("2030-06-30T23:59:59.999Z").value();
  auto rec = ledger.record_decision("y", T::full_access, ApprovalDecision::approved, "r", "why", "ev", stamp);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(ledger.lookup("y")->evidence, "ev");
  EXPECT_EQ(rec->decided_at, stamp);
  EXPECT_EQ(ledger.lookup("y")->decided_at, stamp);
}

TEST(ApprovalLedger, MissingJournalOpensEmptyAndFirstRecordCreatesItPrivately) {
  TempDir dir;
  const fs::path path = dir.path() / "sub" / "ledger.jsonl";
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_TRUE(ledger->empty());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(ledger->record(make("fp", ApprovalDecision::approved)).has_value());
  EXPECT_EQ(read_file(path), std::string(kLine) + "\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Reopened, the decision is still there.
  auto again = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->lookup("fp").has_value());
  EXPECT_EQ(approval_record_line(*again->lookup("fp")), kLine);
}

TEST(ApprovalLedger, LastLineWinsAndBadLinesAreSkipped) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  std::string text;
  text += approval_record_line(make("a", ApprovalDecision::approved)) + "\n";
  text += "\n   \t\nnot json\n";
  text += approval_record_line(make("b", ApprovalDecision::approved)) + "\r\n";
  text +=
      R"({"fingerprint":"c","required_tier":"root","decision":"approved","reviewer":"r","reason":"x","decided_at":"2025-01-01T00:00:00Z"})"
      "\n";
  text += approval_record_line(make("a", ApprovalDecision::rejected)) + "\n";
  text += R"({"fingerprint":"d","required_t)";  // torn last line
  write_file(path, text);
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_EQ(ledger->size(), 2u);
  EXPECT_EQ(ledger->lookup("a")->decision, ApprovalDecision::rejected);
  EXPECT_TRUE(ledger->lookup("b").has_value());
  EXPECT_FALSE(ledger->lookup("c").has_value());
}

TEST(ApprovalLedger, UnreadableJournalIsAnErrorNotAnEmptyLedger) {
  TempDir dir;
  // A directory where the file should be.
  fs::create_directory(dir.path() / "isdir");
  EXPECT_FALSE(ApprovalLedger::with_journal(dir.path() / "isdir").has_value());

  // A symbolic link to a real journal is not followed.
  const fs::path real = dir.path() / "real.jsonl";
  write_file(real, approval_record_line(make("a", ApprovalDecision::rejected)) + "\n");
  fs::create_symlink(real, dir.path() / "link.jsonl");
  auto via_link = ApprovalLedger::with_journal(dir.path() / "link.jsonl");
  ASSERT_FALSE(via_link.has_value());
  ASSERT_TRUE(via_link.error().os.has_value());
  EXPECT_EQ(via_link.error().os->os_errno, ELOOP);

  // A journal owned by someone else.
  const fs::path foreign = dir.path() / "foreign.jsonl";
  write_file(foreign, approval_record_line(make("a", ApprovalDecision::rejected)) + "\n");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ApprovalLedger::with_journal(foreign).has_value());

  // Text that is not UTF-8.
  const fs::path binary = dir.path() / "binary.jsonl";
  write_file(binary, "\xff\xfe\n");
  auto bad = ApprovalLedger::with_journal(binary);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, LedgerErrorKind::invalid_data);

  // A socket planted under the name.
  const fs::path sock = dir.path() / "sock.jsonl";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_FALSE(ApprovalLedger::with_journal(sock).has_value());
  ::close(fd);
}

// Opening reads: it changes no mode on disk. A decision makes the file private but leaves a folder
// it did not create as it was, and refuses one that other users can write.
TEST(ApprovalLedger, ReadsChangeNoPermissionAndWritesNeverReModeAFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path path = folder / "ledger.jsonl";
  write_file(path, std::string(kLine) + "\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_TRUE(ledger->lookup("fp").has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                   fs::perms::group_exec | fs::perms::others_read |
                                                                   fs::perms::others_exec);

  ASSERT_TRUE(ledger->record(make("next", ApprovalDecision::rejected)).has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                   fs::perms::group_exec | fs::perms::others_read |
                                                                   fs::perms::others_exec);

  // A folder others can write: neither read nor written, and left as it is.
  const fs::path open_folder = dir.path() / "open";
  fs::create_directory(open_folder);
  write_file(open_folder / "ledger.jsonl", std::string(kLine) + "\n");
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_all);
  auto refused = ApprovalLedger::with_journal(open_folder / "ledger.jsonl");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "private directory is writable by other users");
  EXPECT_EQ(fs::status(open_folder).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_all);
}

TEST(ApprovalLedger, FailedJournalWriteLeavesMemoryUnchanged) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  auto ledger = ApprovalLedger::with_journal(sub / "ledger.jsonl");
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  ASSERT_TRUE(ledger->record(make("fp", ApprovalDecision::approved)).has_value());
  // The journal's directory is replaced by a regular file: nothing can be written under it.
  fs::remove_all(sub);
  write_file(sub, "x");
  EXPECT_FALSE(ledger->record(make("fp", ApprovalDecision::rejected)).has_value());
  ASSERT_TRUE(ledger->lookup("fp").has_value());
  EXPECT_EQ(ledger->lookup("fp")->decision, ApprovalDecision::approved);
  // Reading through a non-directory is an error too, not an empty ledger.
  EXPECT_FALSE(ApprovalLedger::with_journal(sub / "ledger.jsonl").has_value());
}

// A decision whose sync fails is reported as failed and cut back out of the file: a reopen finds
// the rejection that stood before, not the approval that failed.
TEST(ApprovalLedger, FailedSyncCutsTheDecisionBackOut) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = gax_testing::FaultFileEnv::make();
  auto ledger = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->record_decision("fp", T::read_only, ApprovalDecision::rejected, "r", "no", std::nullopt,
                                      gax_testing::ManualClock().utc_now()));
  const std::string before = read_file(path);
  env->fail_syncs(1);
  auto err = ledger->record_decision("fp", T::read_only, ApprovalDecision::approved, "r", "yes", std::nullopt,
                                     gax_testing::ManualClock().utc_now());
  ASSERT_FALSE(err.has_value());
  ASSERT_TRUE(err.error().os.has_value());
  EXPECT_EQ(err.error().os->os_errno, EIO);
  EXPECT_EQ(err.error().message, "Input/output error (os error 5)");
  EXPECT_EQ(ledger->lookup("fp")->decision, ApprovalDecision::rejected);
  EXPECT_EQ(read_file(path), before);
  for (const auto& reopen_env : {std::shared_ptr<gax_base::FileEnv>(env), gax_base::FileEnv::real()}) {
    auto reopened = ApprovalLedger::with_journal(path, reopen_env);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    ASSERT_TRUE(reopened->lookup("fp").has_value());
    EXPECT_EQ(reopened->lookup("fp")->decision, ApprovalDecision::rejected);
  }
  // The journal goes on.
  ASSERT_TRUE(ledger->record_decision("fp", T::read_only, ApprovalDecision::approved, "r", "now", std::nullopt,
                                      gax_testing::ManualClock().utc_now()));
  EXPECT_EQ(ApprovalLedger::with_journal(path)->lookup("fp")->decision, ApprovalDecision::approved);
}

// When the failed decision cannot be cut back either, the journal refuses every later decision
// until the ledger is opened again.
TEST(ApprovalLedger, FailedCutBackRefusesDecisionsUntilReopened) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = gax_testing::FaultFileEnv::make();
  auto ledger = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::rejected)));
  env->fail_syncs(1);
  env->fail_truncates(1);
  ASSERT_FALSE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
  const std::string after_failure = read_file(path);
  auto refused = ledger->record(make("b", ApprovalDecision::approved));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "approval ledger journal refuses records after a failed write could not be undone; open the ledger again");
  EXPECT_EQ(read_file(path), after_failure);
  EXPECT_FALSE(ledger->lookup("b").has_value());

  auto reopened = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  ASSERT_TRUE(reopened->record(make("b", ApprovalDecision::approved)).has_value());
  EXPECT_TRUE(ApprovalLedger::with_journal(path)->lookup("b").has_value());
  EXPECT_FALSE(ledger->record(make("c", ApprovalDecision::approved)).has_value());  // the old handle stays refused
}

// A decision reported as failed whose cut-back failed too never reads back: the reopen takes its
// bytes out of the file first (or, when other lines follow them, leaves them out of the read), and
// refuses to open while it cannot.
TEST(ApprovalLedger, ADecisionThatFailedNeverReadsBackAfterReopen) {
  struct Case {
    const char* name;
    bool short_write;       // the append itself fails part-way (a full disk), else its sync fails
    bool line_after;        // another writer appends a line after the failed one
    bool reopen_cut_fails;  // the reopen's own cut fails once
  } cases[] = {
      {"failed sync", false, false, false},
      {"failed sync, the reopen's cut fails once", false, false, true},
      {"part of the line written", true, false, false},
      {"other lines follow", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "ledger.jsonl";
    auto env = gax_testing::FaultFileEnv::make();
    {
      auto ledger = ApprovalLedger::with_journal(path, env);
      ASSERT_TRUE(ledger.has_value());
      ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::rejected)));
    }
    const std::string before = read_file(path);
    {
      auto ledger = ApprovalLedger::with_journal(path, env);
      ASSERT_TRUE(ledger.has_value());
      if (c.short_write) {
        env->set_free_space(40);
      } else {
        env->fail_syncs(1);
      }
      env->fail_truncates(1);
      ASSERT_FALSE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
      env->set_free_space(std::nullopt);
      EXPECT_NE(read_file(path), before);  // the failed bytes are still there
      EXPECT_EQ(ledger->lookup("a")->decision, ApprovalDecision::rejected);
    }
    if (c.line_after) {
      std::ofstream out(path, std::ios::app | std::ios::binary);
      out << approval_record_line(make("other", ApprovalDecision::approved)) << "\n";
    }
    if (c.reopen_cut_fails) {
      env->fail_truncates(1);
      auto refused = ApprovalLedger::with_journal(path, env);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message,
                "approval ledger journal still holds a decision that failed and could not be cut back; open the "
                "ledger again");
    }
    auto reopened = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    ASSERT_TRUE(reopened->lookup("a").has_value());
    EXPECT_EQ(reopened->lookup("a")->decision, ApprovalDecision::rejected);
    if (c.line_after) {
      EXPECT_TRUE(reopened->lookup("other").has_value());
    } else {
      EXPECT_EQ(read_file(path), before);
      // Read from the disk by a fresh process's eyes: the same.
      auto fresh_env = gax_testing::FaultFileEnv::make();
      EXPECT_EQ(ApprovalLedger::with_journal(path, fresh_env)->lookup("a")->decision, ApprovalDecision::rejected);
    }
    // Decisions are taken again.
    ASSERT_TRUE(reopened->record(make("b", ApprovalDecision::approved)).has_value());
  }
}

// The failed bytes of a decision whose sync and cut-back both failed are kept on disk too: a fresh
// process (another file environment, with nothing in memory) takes them out before it reads, or
// refuses to open while it cannot.
TEST(ApprovalLedger, ADecisionThatFailedStaysOutForAFreshProcess) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  const fs::path marker = dir.path() / "ledger.jsonl.refused";
  auto env = gax_testing::FaultFileEnv::make();
  {
    auto ledger = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(ledger.has_value());
    ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::rejected)));
  }
  const std::string before = read_file(path);
  {
    auto ledger = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(ledger.has_value());
    env->fail_syncs(1);
    env->fail_truncates(1);
    ASSERT_FALSE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
  }
  EXPECT_NE(read_file(path), before);
  EXPECT_TRUE(fs::exists(marker));
  // A fresh process whose own cut fails cannot open the ledger: the approval must not read back.
  auto fresh = gax_testing::FaultFileEnv::make();
  fresh->fail_truncates(1);
  auto refused = ApprovalLedger::with_journal(path, fresh);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "approval ledger journal still holds a decision that failed and could not be cut back; open the "
            "ledger again");
  // Once its cut succeeds, the refused approval is gone from the file and the marker with it.
  auto again = gax_testing::FaultFileEnv::make();
  auto reopened = ApprovalLedger::with_journal(path, again);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(reopened->lookup("a")->decision, ApprovalDecision::rejected);
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(reopened->record(make("b", ApprovalDecision::approved)).has_value());
}

// Other lines after the failed decision: it cannot be cut, so every fresh reader leaves it out.
TEST(ApprovalLedger, AFailedDecisionFollowedByOtherLinesIsLeftOutOfEveryFreshRead) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = gax_testing::FaultFileEnv::make();
  {
    auto ledger = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::rejected)));
    env->fail_syncs(1);
    env->fail_truncates(1);
    ASSERT_FALSE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
  }
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << approval_record_line(make("other", ApprovalDecision::approved)) << "\n";
  }
  for (int reader = 0; reader < 2; ++reader) {
    auto fresh = ApprovalLedger::with_journal(path, gax_testing::FaultFileEnv::make());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_EQ(fresh->lookup("a")->decision, ApprovalDecision::rejected) << reader;
    EXPECT_TRUE(fresh->lookup("other").has_value());
  }
}

// A ledger's journal is open only while a decision is written: a process that records into many
// ledgers keeps none of their files open.
TEST(ApprovalLedger, NoJournalStaysOpenAfterItsDecision) {
  TempDir dir;
  auto count_fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = count_fds();
  for (int i = 0; i < 20; ++i) {
    auto ledger = ApprovalLedger::with_journal(dir.path() / ("ledger-" + std::to_string(i) + ".jsonl"));
    ASSERT_TRUE(ledger.has_value());
    ASSERT_TRUE(ledger->record(make("fp", ApprovalDecision::approved)).has_value());
    EXPECT_EQ(count_fds(), before) << "after ledger " << i;
  }
  // Still the same decisions when opened again.
  EXPECT_TRUE(ApprovalLedger::with_journal(dir.path() / "ledger-19.jsonl")->lookup("fp").has_value());
}

// Reads of the whole file, counted.
class CountingFs : public gax_testing::FaultFileEnv {
 public:
  int reads = 0;
  gax_base::OsResult<std::optional<std::string>> read_private_file(const fs::path& p) override {
    ++reads;
    return FaultFileEnv::read_private_file(p);
  }
};

// The decisions stay in memory while the journal is open: opening the ledger again and recording
// read nothing, unless the file changed behind the process's back.
TEST(ApprovalLedger, ReopeningReadsTheFileOnlyWhenItChangedElsewhere) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = std::make_shared<CountingFs>();
  ASSERT_TRUE(ApprovalLedger::with_journal(path, env)->record(make("a", ApprovalDecision::approved)));
  for (int i = 0; i < 3; ++i) {
    auto again = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->record(make("n" + std::to_string(i), ApprovalDecision::rejected)));
    EXPECT_TRUE(again->lookup("a").has_value());
  }
  EXPECT_EQ(env->reads, 1);
  EXPECT_EQ(ApprovalLedger::with_journal(path, env)->size(), 4u);
  EXPECT_EQ(env->reads, 1);

  // Another writer appends: the next open reads the file and sees its decision.
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << approval_record_line(make("elsewhere", ApprovalDecision::rejected)) << "\n";
  }
  auto seen = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(env->reads, 2);
  EXPECT_TRUE(seen->lookup("elsewhere").has_value());
  EXPECT_EQ(seen->size(), 5u);

  // The file replaced by another one of the same length: read again too.
  const std::string text = read_file(path);
  fs::remove(path);
  write_file(path, text);
  EXPECT_EQ(ApprovalLedger::with_journal(path, env)->size(), 5u);
  EXPECT_EQ(env->reads, 3);

  // The folder opened to other users: the next open makes the full read, with its checks.
  fs::permissions(dir.path(), fs::perms::group_write, fs::perm_options::add);
  auto refused = ApprovalLedger::with_journal(path, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "private directory is writable by other users");
  fs::permissions(dir.path(), fs::perms::group_write, fs::perm_options::remove);
}

// A large decision torn by a crash mid-append: the next decision starts on a line of its own,
// so it (and every earlier one) loads when the ledger is reopened.
TEST(ApprovalLedger, TornLastLineIsClosedBeforeTheNextDecision) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  const std::string torn = approval_record_line(make("big", ApprovalDecision::approved, std::string(1 << 20, 'e')));
  write_file(path, std::string(kLine) + "\n" + torn.substr(0, torn.size() / 2));
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  EXPECT_FALSE(ledger->lookup("big").has_value());
  ASSERT_TRUE(ledger->record(make("later", ApprovalDecision::rejected)).has_value());

  auto reopened = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  ASSERT_TRUE(reopened->lookup("later").has_value());
  EXPECT_EQ(reopened->lookup("later")->decision, ApprovalDecision::rejected);
  EXPECT_TRUE(reopened->lookup("fp").has_value());
}

// A decision whose write meets a full disk part-way is cut back: after space returns, the next
// decision is not glued to a fragment and survives a reopen.
TEST(ApprovalLedger, FullDiskMidRecordLeavesNoFragment) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = gax_testing::FaultFileEnv::make();
  auto ledger = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
  const std::string before = read_file(path);
  env->set_free_space(40);
  auto full = ledger->record(make("b", ApprovalDecision::approved));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
  EXPECT_FALSE(ledger->lookup("b").has_value());
  EXPECT_EQ(read_file(path), before);
  env->set_free_space(std::nullopt);
  ASSERT_TRUE(ledger->record(make("c", ApprovalDecision::rejected)).has_value());

  auto reopened = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->lookup("a").has_value());
  EXPECT_FALSE(reopened->lookup("b").has_value());
  ASSERT_TRUE(reopened->lookup("c").has_value());
  EXPECT_EQ(reopened->lookup("c")->decision, ApprovalDecision::rejected);
}

// A journal removed behind the ledger's back is opened afresh by the next decision.
TEST(ApprovalLedger, RemovedJournalIsRecreatedByTheNextDecision) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->record(make("a", ApprovalDecision::approved)).has_value());
  fs::remove(path);
  ASSERT_TRUE(ledger->record(make("b", ApprovalDecision::approved)).has_value());
  auto reopened = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE(reopened->lookup("a").has_value());
  EXPECT_TRUE(reopened->lookup("b").has_value());
}

TEST(ApprovalLedger, AReasonThatIsNotUtf8KeepsTheJournalReadable) {
  // A reason holding bytes that are not UTF-8 once made the journal unreadable, losing every record.
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto ledger = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  ASSERT_TRUE(ledger->record(make("before", ApprovalDecision::approved)).has_value());
  ApprovalRecord odd = make("odd", ApprovalDecision::rejected);
  odd.reason = "bad \xFF\xC3 bytes";
  ASSERT_TRUE(ledger->record(odd).has_value());
  ASSERT_TRUE(ledger->record(make("after", ApprovalDecision::approved)).has_value());
  auto reopened = ApprovalLedger::with_journal(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(reopened->size(), 3u);
  ASSERT_TRUE(reopened->lookup("odd").has_value());
  EXPECT_EQ(reopened->lookup("odd")->reason, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(reopened->lookup("odd")->decision, ApprovalDecision::rejected);
  EXPECT_TRUE(reopened->lookup("before").has_value());
  EXPECT_TRUE(reopened->lookup("after").has_value());
}

// The real file system without the syncs: what a test of many records does not measure.
class UnsyncedFileEnv final : public gax_base::FileEnv {
 public:
  gax_base::OsResult<> sync_data(int) override { return {}; }
  gax_base::OsResult<> sync_file(int) override { return {}; }
  gax_base::OsResult<> sync_directory_of(const fs::path&) override { return {}; }
};

// Two ledgers on one journal share its records: one records on a thread (new fingerprints, which
// grow the table and move its buckets, and new decisions over old ones, which free the texts
// they replace) while the other is read on another. Each reader's answer is a whole record as
// recorded, and the count never goes back; the sanitizer sees any read of what a record freed.
TEST(ApprovalLedgerThreads, ALookupWhileAnotherLedgerOnTheJournalRecordsSeesWholeRecords) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger.jsonl";
  auto env = std::make_shared<UnsyncedFileEnv>();
  auto writer = ApprovalLedger::with_journal(path, env);
  auto reader = ApprovalLedger::with_journal(path, env);
  ASSERT_TRUE(writer.has_value() && reader.has_value());
  constexpr int kNew = 1500, kEvery = 3;
  // The texts of decision `i` of fingerprint `k`: long enough to live on the heap.
  auto reason = [](int k, int i) {
    return "reason " + std::to_string(k) + "/" + std::to_string(i) + std::string(40, 'r');
  };
  std::atomic<int> recorded{0};  // fingerprints fp0 .. fp<recorded-1> hold a record
  std::atomic<bool> done{false}, failed{false};
  std::string failure;  // the reader's, read once it has ended
  std::thread lookups([&] {
    std::size_t last_size = 0;
    for (std::uint64_t n = 0; !done.load() && failure.empty(); ++n) {
      const int known = recorded.load();
      const int k = known == 0 ? 0 : static_cast<int>(n % static_cast<unsigned>(known));
      const std::optional<ApprovalRecord> rec = reader->lookup("fp" + std::to_string(k));
      const std::size_t size = reader->size();
      if (known > 0 && !rec) failure = "no record for fp" + std::to_string(k);
      if (rec && (rec->fingerprint != "fp" + std::to_string(k) || !rec->evidence ||
                  rec->reason != reason(k, std::stoi(*rec->evidence))))
        failure = "a torn record for fp" + std::to_string(k) + ": " + rec->reason;
      if (size < last_size || size < static_cast<std::size_t>(known)) failure = "the count went back";
      last_size = size;
    }
    failed.store(!failure.empty());
  });
  bool written = true;
  for (int i = 0; i < kNew && written && !failed.load(); ++i) {
    // A new fingerprint, then a new decision over an earlier one.
    ApprovalRecord fresh = make("fp" + std::to_string(i), ApprovalDecision::approved, std::to_string(i));
    fresh.reason = reason(i, i);
    written = writer->record(std::move(fresh)).has_value();
    recorded.store(i + 1);
    if (written && i % kEvery == 0) {
      const int k = i / kEvery;
      ApprovalRecord again = make("fp" + std::to_string(k), ApprovalDecision::rejected, std::to_string(i));
      again.reason = reason(k, i);
      written = writer->record(std::move(again)).has_value();
    }
  }
  done.store(true);
  lookups.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(reader->size(), static_cast<std::size_t>(kNew));
  EXPECT_FALSE(reader->empty());
}

// The real file system, where the next open for appending or the next private read, once armed,
// runs `park` first: the ledger opens its journal with the journal's lock held, and an open of a
// ledger reads the file with the table of open journals locked.
class ParkingFileEnv final : public gax_base::FileEnv {
 public:
  enum class At { append_open, read };
  void park_next(At at, std::function<void()> park) {
    at_ = at;
    park_ = std::move(park);
  }
  gax_base::OsResult<gax_base::File> open_private_append(const fs::path& path) override {
    maybe_park(At::append_open);
    return FileEnv::open_private_append(path);
  }
  gax_base::OsResult<std::optional<std::string>> read_private_file(const fs::path& path) override {
    maybe_park(At::read);
    return FileEnv::read_private_file(path);
  }

 private:
  void maybe_park(At at) {
    if (at_ != at) return;
    if (auto park = std::exchange(park_, nullptr)) park();
  }
  At at_ = At::read;
  std::function<void()> park_;
};

// A thread of the parent inside a ledger at the fork: the child's record through the journal it
// was writing fails at once with the ledger's error, naming the fork; the child opens the journal
// afresh and records through its own, whether or not the parent's thread was opening a ledger;
// and the parent's record ends as usual, the child's decision read back after it.
TEST(ApprovalLedgerFork, ALedgerAParentThreadWasInRefusesTheChildAndItsOwnOpenWorks) {
  struct Case {
    const char* name;
    ParkingFileEnv::At at;
  };
  for (const Case& c :
       {Case{"recording", ParkingFileEnv::At::append_open}, Case{"opening", ParkingFileEnv::At::read}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "ledger.jsonl";
    auto env = std::make_shared<ParkingFileEnv>();
    auto ledger = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
    ASSERT_TRUE(ledger->record(make("before", ApprovalDecision::approved)).has_value());
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          env->park_next(c.at, park);
          if (c.at == ParkingFileEnv::At::append_open) {
            (void)ledger->record(make("parked", ApprovalDecision::approved));
          } else {
            (void)ApprovalLedger::with_journal(dir.path() / "other.jsonl", env);
          }
        },
        [&] {
          auto refused = ledger->record(make("child", ApprovalDecision::rejected));
          if (c.at == ParkingFileEnv::At::append_open) {
            if (refused || refused.error().kind != LedgerErrorKind::held_across_fork ||
                refused.error().message.find("was forked") == std::string::npos)
              return 10;
            // Its records may be half changed: the readers refuse them at once too.
            for (const auto& read : std::initializer_list<std::function<void()>>{
                     [&] { (void)ledger->lookup("before"); }, [&] { (void)ledger->size(); }}) {
              try {
                read();
                return 14;
              } catch (const gax_base::HeldAcrossFork&) {
              }
            }
          } else if (!refused) {
            return 11;  // the journal's lock was free: it records as usual
          }
          auto own = ApprovalLedger::with_journal(path, env);
          if (!own || !own->lookup("before")) return 12;
          if (!own->record(make("own", ApprovalDecision::rejected))) return 13;
          return 0;
        });
    EXPECT_EQ(status, 0);
    if (c.at == ParkingFileEnv::At::append_open) {
      EXPECT_TRUE(ledger->lookup("parked").has_value());
    }
    auto reread = ApprovalLedger::with_journal(path, env);
    ASSERT_TRUE(reread.has_value()) << reread.error().message;
    EXPECT_TRUE(reread->lookup("own").has_value());
    EXPECT_TRUE(reread->lookup("before").has_value());
    ASSERT_TRUE(reread->record(make("after", ApprovalDecision::approved)).has_value());
  }
}

}  // namespace
}  // namespace gax_policy::permission
