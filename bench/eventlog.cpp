// The event log's two hot paths against their physical limits, each ratio printed from the
// same run:
// - hash-chained appends (no journal) against hashing the very bytes an append hashes with one
//   reused OpenSSL context (the fastest way to hash them; the one-shot SHA256() fetches the
//   algorithm on every call and is several times slower);
// - durable journal appends (one synced row) against a raw write + fdatasync loop of the same
//   row on the same disk. Run it where the journals live: GAX_BENCH_DIR (default: the current
//   directory). On a tmpfs a sync costs nothing and the ratio means little.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/hash.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_eventlog/journal_writer.hpp"

namespace {

// SHA-256 with one context and one fetched algorithm reused for every message.
class ReusedSha256 {
 public:
  ReusedSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~ReusedSha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void hash(std::string_view msg, unsigned char out[32]) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx_, out, &len);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

gax_eventlog::EventData sample_data(std::uint64_t n) {
  gax_eventlog::EventData d;
  d["duration_ms"] = 12.5;
  d["tool"] = "search";
  d["n"] = n;
  return d;
}

// The bytes one chained append of the benchmarked event hashes.
std::string sample_digest_input() {
  const std::optional<std::string> run("run-1"), client("client-1"), action("action-1"), proposal("proposal-1");
  return gax_eventlog::event_digest_input(std::string(64, 'a'), gax_eventlog::EventKind::action_succeeded, run, client,
                                          std::nullopt, action, proposal, sample_data(123456), gax_base::now_utc());
}

void BM_Sha256ReusedContext(benchmark::State& state) {
  const std::string msg = sample_digest_input();
  ReusedSha256 h;
  unsigned char out[32];
  for (auto _ : state) {
    h.hash(msg, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(msg.size()));
}
BENCHMARK(BM_Sha256ReusedContext);

void BM_EventDigestInput(benchmark::State& state) {
  const std::optional<std::string> run("run-1"), client("client-1"), action("action-1"), proposal("proposal-1");
  const std::string prev(64, 'a');
  const gax_eventlog::EventData data = sample_data(123456);
  const gax_base::Timestamp now = gax_base::now_utc();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gax_eventlog::event_digest_input(prev, gax_eventlog::EventKind::action_succeeded, run,
                                                              client, std::nullopt, action, proposal, data, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDigestInput);

void BM_EventDigest(benchmark::State& state) {
  const std::optional<std::string> run("run-1"), client("client-1"), action("action-1"), proposal("proposal-1");
  const std::string prev(64, 'a');
  const gax_eventlog::EventData data = sample_data(123456);
  const gax_base::Timestamp now = gax_base::now_utc();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gax_eventlog::event_digest(prev, gax_eventlog::EventKind::action_succeeded, run, client,
                                                        std::nullopt, action, proposal, data, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDigest);

void BM_EventLogChainedAppend(benchmark::State& state) {
  gax_eventlog::EventLog log(gax_base::system_clock());
  log.set_chain_hashes(true);
  log.set_binding(gax_eventlog::EventBinding{"run-1", "client-1", std::nullopt});
  log.set_max_events(10000);  // keep memory flat over long runs
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto& e = log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"),
                               std::string("proposal-1"), sample_data(++i));
    benchmark::DoNotOptimize(&e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogChainedAppend);

void BM_EventLogPlainAppend(benchmark::State& state) {
  gax_eventlog::EventLog log(gax_base::system_clock());
  log.set_max_events(10000);
  for (auto _ : state) {
    gax_eventlog::EventData d;
    d["tool"] = "search";
    const auto& e =
        log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"), std::nullopt, std::move(d));
    benchmark::DoNotOptimize(&e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogPlainAppend);

// Rates measured outside the framework for the printed ratio.
double rate(auto&& body, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) body(i);
  std::chrono::duration<double> s = std::chrono::steady_clock::now() - t0;
  return n / s.count();
}

// Microseconds per call of body, the best of `repeats` runs of n calls.
double best_us(auto&& body, int n, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, 1e6 / rate(body, n));
  return best;
}

void hashed_append_ratio() {
  const std::string msg = sample_digest_input();
  constexpr int kN = 200000;
  ReusedSha256 h;
  unsigned char out[32];
  gax_eventlog::EventLog log(gax_base::system_clock());
  log.set_chain_hashes(true);
  log.set_binding(gax_eventlog::EventBinding{"run-1", "client-1", std::nullopt});
  log.set_max_events(10000);
  gax_eventlog::EventLog plain(
      gax_base::system_clock());  // the same appends without the chain: the event built and stored
  plain.set_binding(gax_eventlog::EventBinding{"run-1", "client-1", std::nullopt});
  plain.set_max_events(10000);
  const std::optional<std::string> run("run-1"), client("client-1"), action("action-1"), proposal("proposal-1");
  const std::string prev(64, 'a');
  const gax_eventlog::EventData data = sample_data(123456);
  const gax_base::Timestamp now = gax_base::now_utc();
  auto hash = [&](int) { h.hash(msg, out), benchmark::DoNotOptimize(out); };
  auto append = [&](int i) {
    benchmark::DoNotOptimize(&log.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"),
                                         std::string("proposal-1"), sample_data(static_cast<std::uint64_t>(i))));
  };
  // The parts of a chained append, each alone.
  auto build = [&](int i) {
    std::string a("action-1"), p("proposal-1");
    auto d = sample_data(static_cast<std::uint64_t>(i));
    benchmark::DoNotOptimize(a), benchmark::DoNotOptimize(p), benchmark::DoNotOptimize(&d);
  };
  auto input = [&](int) {
    benchmark::DoNotOptimize(gax_eventlog::event_digest_input(prev, gax_eventlog::EventKind::action_succeeded, run,
                                                              client, std::nullopt, action, proposal, data, now));
  };
  auto store = [&](int i) {
    benchmark::DoNotOptimize(&plain.append(gax_eventlog::EventKind::action_succeeded, std::string("action-1"),
                                           std::string("proposal-1"), sample_data(static_cast<std::uint64_t>(i))));
  };
  double hash_us = 1e300, append_us = 1e300, build_us = 1e300, input_us = 1e300, store_us = 1e300;
  for (int r = 0; r < 5; ++r) {  // interleaved, so drift of a busy machine hits all alike
    hash_us = std::min(hash_us, best_us(hash, kN, 1));
    append_us = std::min(append_us, best_us(append, kN, 1));
    build_us = std::min(build_us, best_us(build, kN, 1));
    input_us = std::min(input_us, best_us(input, kN, 1));
    store_us = std::min(store_us, best_us(store, kN, 1));
  }
  std::printf(
      "hashed append: %.3f us; sha256 of its %zu hashed bytes (reused context): %.3f us; ratio %.2f (aim <= 3)\n",
      append_us, msg.size(), hash_us, append_us / hash_us);
  std::printf(
      "  breakdown: event build (caller's ids and details) %.3f us; digest-input bytes %.3f us; hash %.3f us; "
      "store (unchained append less the build) %.3f us\n",
      build_us, input_us, hash_us, std::max(0.0, store_us - build_us));
}

void durable_append_ratio() {
  const char* base = std::getenv("GAX_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base ? base : ".") / ".bench-journal-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::filesystem::path dir = tmpl;
  const std::string row(331, 'r');
  constexpr int kN = 1000;
  constexpr int kRepeats = 3;

  // The limit: write + fdatasync of the row, nothing else.
  const std::filesystem::path raw_path = dir / "raw.jsonl";
  const int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = row + "\n";
  auto raw = [&](int) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
      std::abort();
    }
  };

  // The seam as every journal uses it: checks, one write, a data sync, checks.
  auto env = gax_base::FileEnv::real();
  auto file = env->open_journal(dir / "seam.jsonl");
  if (!file) std::abort();
  auto seam = [&](int) {
    if (!file->revalidate() || !file->append_line(row) || !file->sync() || !file->revalidate()) std::abort();
  };

  // The event journal writer's durable append: the seam on the writer thread plus the hand-off.
  auto writer = gax_eventlog::JournalWriter::spawn(dir / "writer.jsonl");
  auto durable = [&](int) {
    if (!writer.write_durable(row)) std::abort();
  };

  double raw_us = 1e300, seam_us = 1e300, writer_us = 1e300;
  for (int r = 0; r < kRepeats; ++r) {  // interleaved, so drift of the disk hits all three alike
    raw_us = std::min(raw_us, best_us(raw, kN, 1));
    seam_us = std::min(seam_us, best_us(seam, kN, 1));
    writer_us = std::min(writer_us, best_us(durable, kN, 1));
  }
  ::close(fd);
  std::printf(
      "durable append of a %zu-byte row: raw write+fdatasync %.1f us; journal file %.1f us (ratio %.2f); "
      "journal writer %.1f us (ratio %.2f; aim <= 1.3)\n",
      row.size(), raw_us, seam_us, seam_us / raw_us, writer_us, writer_us / raw_us);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hashed_append_ratio();
  durable_append_ratio();
  return 0;
}
