#include "gax_eventlog/journal_writer.hpp"
#include "gax_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_base/id.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_eventlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using gax_testing::TempDir;

using gax_testing::read_file;

using gax_testing::FaultFileEnv;

// A full disk on which every row gets one byte out before ENOSPC (so there is something to cut
// back), until space returns.
void fill_disk(FaultFileEnv& f) { f.set_free_space(1); }
void free_disk(FaultFileEnv& f) { f.set_free_space(std::nullopt); }

JournalWriter spawn(const fs::path& p, std::shared_ptr<gax_base::FileEnv> f) {
  return JournalWriter::spawn(p, JournalWriterOptions{.env = std::move(f), .start_thread = {}});
}

TEST(JournalWriter, PlainRowsInOrderOwnerPrivate) {
  TempDir dir;
  fs::path p = dir.path() / "sub" / "j.jsonl";
  {
    auto w = spawn(p, nullptr);
    EXPECT_TRUE(w.send_append("{\"n\":1}"));
    EXPECT_TRUE(w.send_append("{\"n\":2}"));
  }
  EXPECT_EQ(read_file(p), "{\"n\":1}\n{\"n\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(JournalWriter, TornLastLineIsClosedBeforeTheNextRow) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  { std::ofstream(p, std::ios::binary) << "{\"torn"; }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  auto f = FaultFileEnv::make();
  {
    auto w = spawn(p, f);
    w.send_append("A");
    w.send_append("B");
  }
  EXPECT_EQ(read_file(p), "{\"torn\nA\nB\n");
  EXPECT_EQ(f->writes(), 2);  // repair, row and line feed go out in one write
}

TEST(JournalWriter, FailedPlainRowLeavesNoBytesAndIsRetriedInOrder) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  ASSERT_TRUE(w.write_durable("D0").has_value());
  fill_disk(*f);
  w.send_append("P1");
  w.send_append("P2");
  // The durable row below needs the held rows first; while they fail it is refused, not written.
  auto refused = w.write_durable("D1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "prior asynchronous journal row is not durable: " + IoError::from_errno(ENOSPC).message());
  EXPECT_EQ(refused.error().os_errno, ENOSPC);
  EXPECT_EQ(read_file(p), "D0\n");  // partly written rows were cut back

  free_disk(*f);
  w.send_append("P3");  // queued behind the outstanding D1
  ASSERT_TRUE(w.write_durable("D1").has_value());
  EXPECT_EQ(read_file(p), "D0\nP1\nP2\nD1\nP3\n");
}

TEST(JournalWriter, NextPlainAppendRetriesHeldRows) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  fill_disk(*f);
  w.send_append("P1");
  w.send_append("P2");
  // Each failed row costs two write calls (the byte that fits, then ENOSPC): P1, then P1 again
  // when P2 arrives.
  ASSERT_TRUE(gax_testing::eventually([&] { return f->writes() >= 4; }));
  // Each failed write is cut back right after it fails; on a busy machine the test can look
  // in between, so wait for the cut (a writer that never cuts back still fails here).
  EXPECT_TRUE(gax_testing::eventually([&] { return read_file(p).empty(); }));
  free_disk(*f);
  w.send_append("P3");
  // No durable row: the plain append alone must bring the held rows out, in order.
  EXPECT_TRUE(gax_testing::eventually([&] { return read_file(p) == "P1\nP2\nP3\n"; }));
  EXPECT_EQ(read_file(p), "P1\nP2\nP3\n");
}

TEST(JournalWriter, HeldRowsAreRetriedAtShutdown) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  {
    auto w = spawn(p, f);
    ASSERT_TRUE(w.write_durable("D0").has_value());
    fill_disk(*f);
    w.send_append("P1");
    ASSERT_FALSE(w.write_durable("D1").has_value());  // makes sure P1 has failed once
    free_disk(*f);
  }
  EXPECT_EQ(read_file(p), "D0\nP1\n");
}

TEST(JournalWriter, DurableSyncFailureBecomesOutstanding) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  f->fail_syncs(2);
  auto first = w.write_durable("D1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().os_errno, EIO);

  w.send_append("P-while-outstanding");
  // While the disk still fails, another durable row is refused and not written: D1's retry (the
  // second failing sync) comes first.
  auto other = w.write_durable("D2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, gax_base::OsErrorKind::would_block);
  EXPECT_EQ(other.error().message(), "another critical journal row is awaiting durability");
  EXPECT_EQ(read_file(p), "D1\n");  // written once, not yet synced; the plain row waits behind it

  int writes_before = f->writes();
  ASSERT_TRUE(w.write_durable("D1").has_value());  // same row again: only synced
  EXPECT_EQ(f->writes(), writes_before + 1);       // the one write is the queued plain row
  EXPECT_EQ(read_file(p), "D1\nP-while-outstanding\n");
  ASSERT_TRUE(w.write_durable("D2").has_value());
  EXPECT_EQ(read_file(p), "D1\nP-while-outstanding\nD2\n");
}

// Once the disk recovers, a failed durable row no longer blocks the durable rows after it: the
// next one makes it durable first, then follows it.
TEST(JournalWriter, LaterDurableRowsProceedOnceTheDiskRecovers) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  fill_disk(*f);
  auto failed = w.write_durable("D1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_errno, ENOSPC);
  EXPECT_EQ(read_file(p), "");
  w.send_append("P1");
  free_disk(*f);
  ASSERT_TRUE(w.write_durable("D2").has_value());
  ASSERT_TRUE(w.write_durable("D3").has_value());
  EXPECT_EQ(read_file(p), "D1\nP1\nD2\nD3\n");
}

// Two durable rows with the same text are two rows: each is written before it is acknowledged.
TEST(JournalWriter, IdenticalDurableRowsAreEachWritten) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  ASSERT_TRUE(w.write_durable("same").has_value());
  ASSERT_TRUE(w.write_durable("same").has_value());
  EXPECT_EQ(read_file(p), "same\nsame\n");
  fill_disk(*f);
  EXPECT_FALSE(w.write_durable("same").has_value()) << "a row that could not be written is not acknowledged";
  EXPECT_EQ(read_file(p), "same\nsame\n");
}

TEST(JournalWriter, AlreadyWrittenDurableRowIsOnlySynced) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  w.send_append("X");
  ASSERT_TRUE(w.write_durable("X", /*already_written=*/true).has_value());
  EXPECT_EQ(read_file(p), "X\n");
  EXPECT_GE(f->syncs(), 1);
}

TEST(JournalWriter, NewFileSyncsItsDirectory) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = FaultFileEnv::make();
  auto w = spawn(p, f);
  ASSERT_TRUE(w.write_durable("D1").has_value());
  ASSERT_TRUE(w.write_durable("D2").has_value());
  EXPECT_EQ(f->directory_syncs(), 1);  // only the message that found no file
}

TEST(JournalWriter, ParentOfABareFileNameIsTheCurrentDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(sync_journal_parent("bare.jsonl").has_value());
  fs::current_path(old);
  EXPECT_TRUE(sync_journal_parent("/").has_value());
  EXPECT_FALSE(sync_journal_parent(dir.path() / "missing" / "x.jsonl").has_value());
}

TEST(JournalWriter, InertWriterCreatesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto w = JournalWriter::spawn(
      p,
      JournalWriterOptions{.env = nullptr, .start_thread = [](std::string, std::function<void()>) -> std::thread {
                             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                           }});
  EXPECT_FALSE(w.has_sender());
  EXPECT_FALSE(w.send_append("x"));
  EXPECT_FALSE(w.write_durable("y").has_value());
  EXPECT_EQ(w.write_durable_wait("y", 1s).kind, AcknowledgementOutcome::Kind::closed);
  EXPECT_FALSE(fs::exists(p));
}

TEST(JournalWriter, ThreadIsNamed) {
  TempDir dir;
  std::string seen;
  std::mutex m;
  auto starter = [&](std::string name, std::function<void()> body) {
    {
      std::lock_guard lk(m);
      seen = name;
    }
    return std::thread(std::move(body));
  };
  { auto w = JournalWriter::spawn(dir.path() / "j", JournalWriterOptions{.env = nullptr, .start_thread = starter}); }
  EXPECT_EQ(seen, "gax-eventlog-journal");
}

TEST(JournalWriter, DropWaitsForEveryQueuedRow) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  {
    auto w = spawn(p, nullptr);
    for (int i = 0; i < 2000; ++i) w.send_append("row-" + std::to_string(i));
  }
  std::string text = read_file(p);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  EXPECT_TRUE(text.ends_with("row-1999\n"));
}

// A file system whose syncs block until released, to hold rows in flight.
class GatedFs : public FaultFileEnv {
 public:
  std::mutex m;
  std::condition_variable cv;
  bool open_gate = false;
  gax_base::OsResult<> sync_data(int fd) override {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open_gate; });
    return FaultFileEnv::sync_data(fd);
  }
  void release() {
    std::lock_guard lk(m);
    open_gate = true;
    cv.notify_all();
  }
};

TEST(JournalAcknowledgements, AsyncDurableOutcomes) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto w = spawn(p, nullptr);
  auto ok = gax_async::block_on(w.write_durable_async("D1", 5s));
  EXPECT_EQ(ok.kind, AcknowledgementOutcome::Kind::durable);
  EXPECT_EQ(w.waiting_acknowledgements(), 0u);
  EXPECT_EQ(w.write_durable_wait("D2", 5s).kind, AcknowledgementOutcome::Kind::durable);
  EXPECT_EQ(read_file(p), "D1\nD2\n");
}

TEST(JournalAcknowledgements, LateDurabilityIsTimedOut) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto gate = std::make_shared<GatedFs>();
  auto w = spawn(p, gate);
  auto t0 = std::chrono::steady_clock::now();
  AcknowledgementOutcome o = w.write_durable_wait("D1", 50ms);
  EXPECT_EQ(o.kind, AcknowledgementOutcome::Kind::timed_out);
  EXPECT_EQ(o.wait, std::chrono::nanoseconds(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  gate->release();
  // The row still becomes durable; its late result is dropped.
  EXPECT_EQ(w.write_durable_wait("D2", 5s).kind, AcknowledgementOutcome::Kind::durable);
  EXPECT_EQ(read_file(p), "D1\nD2\n");
}

TEST(JournalAcknowledgements, ShutdownClosesWaitingEntries) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto gate = std::make_shared<GatedFs>();
  std::optional<JournalWriter> w(spawn(p, gate));
  std::atomic<int> closed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (w->write_durable_wait("D" + std::to_string(i), 60s).kind == AcknowledgementOutcome::Kind::closed) ++closed;
    });
  }
  EXPECT_TRUE(gax_testing::eventually([&] { return w->waiting_acknowledgements() >= 3; }, 30s));
  // Shut down while the waiters may still be inside their calls; the writer is destroyed only
  // once they have left it.
  std::thread dropper([&] { w->shutdown(); });
  // Completed before the rows are handled.
  EXPECT_TRUE(gax_testing::eventually([&] { return closed.load() >= 3; }, 30s));
  gate->release();
  dropper.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed.load(), 3);
  EXPECT_EQ(w->write_durable_wait("late", 1s).kind, AcknowledgementOutcome::Kind::closed);
  w.reset();
  // Rows that reached the channel before the shutdown were still written; at least the one held in
  // its sync did.
  std::string text = read_file(p);
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 1);
  for (const char* row : {"D0\n", "D1\n", "D2\n"}) {
    auto first = text.find(row);
    if (first != std::string::npos) {
      EXPECT_EQ(text.find(row, first + 1), std::string::npos) << row;
    }
  }
}

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

// A file system whose syncs call `park` while it is set, to hold the writer thread in one.
class ParkingFs : public FaultFileEnv {
 public:
  std::atomic<const std::function<void()>*> park{nullptr};
  gax_base::OsResult<> sync_data(int fd) override {
    if (auto* p = park.exchange(nullptr)) (*p)();
    return FaultFileEnv::sync_data(fd);
  }
};

bool says_forked(const std::string& text) { return text.find("was forked") != std::string::npos; }

// A writer inherited by a forked child while its thread was inside a durable row and a caller
// waited for its acknowledgement: nothing of it works or waits in the child, which neither writes
// to the parent's journal nor joins the parent's threads; the parent's writer goes on.
TEST(JournalWriterFork, AnInheritedWriterRefusesAtOnceInAForkedChildAndStaysItsParents) {
  TempDir dir;
  fs::path p = dir.path() / "j.jsonl";
  auto f = std::make_shared<ParkingFs>();
  auto w = spawn(p, f);
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        f->park = &park;
        (void)w.write_durable_wait("D1", 60s);
      },
      [&] {
        if (w.has_sender() || w.send_append("P") || w.waiting_acknowledgements() != 0) return 10;
        auto d = w.write_durable("D2");
        if (d || !says_forked(d.error().message())) return 11;
        auto o = w.write_durable_wait("D3", 60s);
        if (o.kind != AcknowledgementOutcome::Kind::failed || !says_forked(o.error)) return 12;
        w.shutdown();
        // Dropped here, it is left to the parent.
        { auto moved = std::move(w); }
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(w.has_sender());
  ASSERT_TRUE(w.write_durable("D4").has_value());
  EXPECT_EQ(read_file(p), "D1\nD4\n");
}

// The child's own writer is an ordinary one.
TEST(JournalWriterFork, AWriterSpawnedInAForkedChildWorks) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  TempDir dir;
  auto w = spawn(dir.path() / "parent.jsonl", nullptr);
  ASSERT_TRUE(w.write_durable("P1").has_value());
  const fs::path mine = dir.path() / "child.jsonl";
  const int status = gax_testing::child_status([&] {
    {
      auto own = spawn(mine, nullptr);
      if (!own.has_sender() || !own.write_durable("C1").has_value()) return 10;
      if (own.write_durable_wait("C2", 10s).kind != AcknowledgementOutcome::Kind::durable) return 11;
    }
    return read_file(mine) == "C1\nC2\n" ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir.path() / "parent.jsonl"), "P1\n");
}

}  // namespace
}  // namespace gax_eventlog
