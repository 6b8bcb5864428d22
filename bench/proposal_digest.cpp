// An ActionProposal of 100 actions: read from JSON text into the record, with the SHA-256 of its
// canonical JSON (the proposal's identity), as gax_proto::canonical::read_canonical_sha256 does it
// (the bytes from the text's own parse), beside reading the record and then digesting it (the
// record's JSON built again). Compared in the same run with
//   - Python doing the same job: json.loads + json.dumps(sort_keys=True, separators=(",", ":")) +
//     hashlib.sha256 (ratio python / ours);
//   - the strongest pipeline this machine has for the bytes alone: simdjson's parser, a writer
//     that sorts object members, OpenSSL's SHA-256 with a reused context (ratio ours / simdjson);
//     it builds no record, which is most of our time (the read alone is printed too), so our
//     digest of the text alone (gax_proto::canonical::text_canonical_sha256: parse, sort, write,
//     hash, no record), the same work as the peer's, is compared with it as well;
//   - for the read alone, Boost.JSON's parser into its DOM with a monotonic resource (ratio
//     read / Boost.JSON);
// and prints the memory allocations each takes per proposal.
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#if GAX_BENCH_HAS_SIMDJSON
#include <simdjson.h>
#endif

#include "gax_base/hash.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/canonical.hpp"

// Every allocation of the process is counted, so that a job's count can be printed. The jobs run
// on one thread, so the count is kept without a locked instruction: a lock per allocation would
// weigh on the jobs that allocate most (ours) and not on the peer's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // these operators pair malloc with free
namespace {
std::atomic<std::uint64_t> g_allocations{0};
inline void count_allocation() {
  g_allocations.store(g_allocations.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  count_allocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  count_allocation();
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

std::string proposal_text(int n) {
  std::string s =
      R"({"id":"p1","source":"planner","timestamp":"2026-03-01T08:15:30.250Z","context":{"goal":"sync files","attempt":1},"actions":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const std::string id = "a" + std::to_string(i);
    s +=
        R"({"id":")" + id + R"(","type":")" + (i % 3 == 0 ? "state_write" : "tool_call") +
        R"(","tool":"fs.write","parameters":{"key":"k)" + std::to_string(i % 7) + R"(","value":{"path":"/tmp/out/)" +
        id +
        R"(.txt","bytes":1024,"mode":"overwrite","tags":["a","b","c"]}},)"
        R"("preconditions":[{"key":"ready","operator":"eq","value":true,"description":"system ready"}],)"
        R"("expected_effects":{"k)" +
        std::to_string(i % 7) +
        R"(":1},"state_dependencies":["ready"],)"
        R"("read_set":[],"write_set":[],"assumptions":[{"key":"ready","expected_value":true,"read_version":3}],)"
        R"("invocation_mode":"one_shot","reversibility":"compensable","compensation":{"type":"tool","tool":"fs.delete","parameters":{"path":"/tmp/out/)" +
        id +
        R"(.txt"}},"idempotent":false,"max_retries":3,"failure_behavior":"retry","timeout_ms":30000,"metadata":{"capabilities":["fs"]}})";
  }
  s += "]}";
  return s;
}

const std::string& text() {
  static const std::string t = proposal_text(100);
  return t;
}

void BM_ReadActionProposal(benchmark::State& state) {
  for (auto _ : state) {
    auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadActionProposal);

void BM_ParseGenericValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = gax_json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseGenericValue);

// The record, then the digest of the record (the JSON written from the record again).
std::string read_then_digest() {
  auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
  if (!p) std::abort();
  auto digest = gax_proto::canonical::canonical_sha256(*p);
  if (!digest) std::abort();
  return *digest;
}

// The record and its digest in one read (the digest from the text's own parse).
std::string read_and_digest() {
  auto r = gax_proto::canonical::read_canonical_sha256<gax_ir::ActionProposal>(text());
  if (!r || !r->canonical) std::abort();
  return *r->canonical;
}

// The digest of the text alone, as a generic value (no record).
std::string text_digest() {
  auto r = gax_proto::canonical::text_canonical_sha256(text());
  if (!r || !*r) std::abort();
  return **r;
}

const gax_ir::ActionProposal& proposal() {
  static const gax_ir::ActionProposal p = *gax_json::from_str<gax_ir::ActionProposal>(text());
  return p;
}

// The digest straight from the record, and through its JSON value (the same bytes).
void BM_DigestRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto d = gax_proto::canonical::canonical_sha256(proposal());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestRecord);

void BM_DigestThroughValue(benchmark::State& state) {
  for (auto _ : state) {
    auto d = gax_proto::canonical::canonical_sha256(gax_json::to_value(proposal()));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DigestThroughValue);

void BM_WriteText(benchmark::State& state) {
  for (auto _ : state) {
    auto s = gax_json::to_string(proposal());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteText);

void BM_ReadCanonicalDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto d = read_and_digest();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadCanonicalDigest);

void BM_ReadThenDigestRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto d = read_then_digest();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadThenDigestRecord);

void BM_TextDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto d = text_digest();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TextDigest);

// ---------------------------------------------------------------------------------------------
// The peer: simdjson's DOM parser (reused, as its documentation advises), a writer that sorts
// object members by their bytes (the proposal's names are ASCII, where that is RFC 8785's order),
// and SHA-256 through one reused OpenSSL context.
#if GAX_BENCH_HAS_SIMDJSON
class SimdjsonPipeline {
 public:
  SimdjsonPipeline() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~SimdjsonPipeline() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  SimdjsonPipeline(const SimdjsonPipeline&) = delete;
  SimdjsonPipeline& operator=(const SimdjsonPipeline&) = delete;

  // The canonical bytes (kept in out_) and their digest in hex.
  std::string digest(const simdjson::padded_string& text) {
    simdjson::dom::element root;
    if (parser_.parse(text).get(root) != simdjson::SUCCESS) std::abort();
    out_.clear();
    write(root);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, out_.data(), out_.size());
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * len, '0');
    for (unsigned i = 0; i < len; ++i) {
      hex[2 * i] = kHex[md[i] >> 4];
      hex[2 * i + 1] = kHex[md[i] & 15];
    }
    return hex;
  }
  const std::string& bytes() const { return out_; }
  // The parse alone (the first phase of digest()).
  bool parse_only(const simdjson::padded_string& text) {
    simdjson::dom::element root;
    return parser_.parse(text).get(root) == simdjson::SUCCESS;
  }
  // The hash alone (the last phase), over given bytes.
  std::string hash_only(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
  }

 private:
  void string(std::string_view s) {
    out_.push_back('"');
    std::size_t plain = 0;
    while (plain < s.size() && s[plain] != '"' && s[plain] != '\\' && static_cast<unsigned char>(s[plain]) >= 0x20)
      ++plain;
    out_.append(s.data(), plain);
    s.remove_prefix(plain);
    for (const char c : s) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out_.append(u);
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }
  void write(simdjson::dom::element e) {
    char buf[32];
    switch (e.type()) {
      case simdjson::dom::element_type::OBJECT: {
        // The members on one stack reused from document to document, sorted in place (insertion
        // sort: the few members of a record).
        const std::size_t base = members_.size();
        for (auto field : simdjson::dom::object(e)) members_.emplace_back(field.key, field.value);
        const std::size_t end = members_.size();
        for (std::size_t i = base + 1; i < end; ++i) {
          auto x = members_[i];
          std::size_t j = i;
          for (; j > base && x.first < members_[j - 1].first; --j) members_[j] = members_[j - 1];
          members_[j] = x;
        }
        out_.push_back('{');
        for (std::size_t i = base; i < end; ++i) {
          if (i > base) out_.push_back(',');
          string(members_[i].first);
          out_.push_back(':');
          write(members_[i].second);
        }
        out_.push_back('}');
        members_.resize(base);
        return;
      }
      case simdjson::dom::element_type::ARRAY: {
        out_.push_back('[');
        bool first = true;
        for (auto el : simdjson::dom::array(e)) {
          if (!first) out_.push_back(',');
          first = false;
          write(el);
        }
        out_.push_back(']');
        return;
      }
      case simdjson::dom::element_type::STRING: return string(std::string_view(e));
      case simdjson::dom::element_type::INT64:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, std::int64_t(e)).ptr);
        return;
      case simdjson::dom::element_type::UINT64:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, std::uint64_t(e)).ptr);
        return;
      case simdjson::dom::element_type::DOUBLE:
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, double(e)).ptr);
        return;
      case simdjson::dom::element_type::BOOL: out_.append(bool(e) ? "true" : "false"); return;
      case simdjson::dom::element_type::NULL_VALUE: out_.append("null"); return;
    }
  }

  simdjson::dom::parser parser_;
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members_;
  std::string out_;
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

SimdjsonPipeline& pipeline() {
  static SimdjsonPipeline p;
  return p;
}
const simdjson::padded_string& padded_text() {
  static const simdjson::padded_string t(text());
  return t;
}
std::string simdjson_digest() { return pipeline().digest(padded_text()); }

void BM_SimdjsonSortedSha256(benchmark::State& state) {
  for (auto _ : state) {
    auto d = simdjson_digest();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SimdjsonSortedSha256);
#endif

// The read's peer: Boost.JSON's parser into its DOM with a monotonic resource over a buffer
// reused from document to document (no allocation once the buffer is big enough), as its
// documentation advises for parse-and-discard work.
class BoostMonotonicRead {
 public:
  bool operator()() {
    boost::json::monotonic_resource mr(buffer_.data(), buffer_.size());
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text(), ec, &mr);
    benchmark::DoNotOptimize(v);
    return !ec;
  }

 private:
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(std::size_t(1) << 20);
};

void BM_BoostJsonMonotonicParse(benchmark::State& state) {
  BoostMonotonicRead read;
  for (auto _ : state) benchmark::DoNotOptimize(read());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_BoostJsonMonotonicParse);

// Nanoseconds per job, one round of 100.
template <class Job>
double round_ns(Job& job) {
  const int n = 100;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto d = job();
    benchmark::DoNotOptimize(d);
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// The best of ten rounds of each job, the jobs taking turns, so that a busy moment of the
// machine weighs on all of them alike.
template <class... Job>
std::array<double, sizeof...(Job)> best_ns(Job... jobs) {
  std::array<double, sizeof...(Job)> best;
  best.fill(1e300);
  for (int round = 0; round < 10; ++round) {
    std::size_t k = 0;
    ((best[k] = std::min(best[k], round_ns(jobs)), ++k), ...);
  }
  return best;
}

// Allocations of one job, once it has run before (caches and reused buffers warm).
template <class Job>
std::uint64_t allocations(Job job) {
  job();
  const std::uint64_t before = g_allocations.load();
  auto d = job();
  const std::uint64_t after = g_allocations.load();
  benchmark::DoNotOptimize(d);
  return after - before;
}

std::uint64_t read_allocations() {
  const std::uint64_t before = g_allocations.load();
  auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
  const std::uint64_t after = g_allocations.load();
  benchmark::DoNotOptimize(p);
  return after - before;
}

// The same job in Python; negative when python3 cannot be run.
double python_ns() {
  char path[] = "/tmp/gax_bench_proposal_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path) << text();
  const std::string cmd = std::string(
                              "python3 -c 'import json,timeit,sys; s=open(sys.argv[1]).read(); "
                              "import hashlib; f=lambda: hashlib.sha256(json.dumps(json.loads(s), sort_keys=True, "
                              "separators=(\",\", \":\")).encode()).hexdigest(); "
                              "print(min(timeit.repeat(f, number=200, repeat=5))/200*1e9)' ") +
                          path;
  double ns = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
    pclose(p);
  }
  std::remove(path);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (*gax_proto::canonical::canonical_sha256(proposal()) !=
      *gax_proto::canonical::canonical_sha256(gax_json::to_value(proposal()))) {
    std::fprintf(stderr, "the record's digest differs from its value's\n");
    return 1;
  }
  if (read_and_digest() != read_then_digest()) {
    std::fprintf(stderr, "the digest read along with the text differs from the record's\n");
    return 1;
  }
  if (text_digest() != read_and_digest()) {
    std::fprintf(stderr, "the digest of the text alone differs from the record's\n");
    return 1;
  }
#if GAX_BENCH_HAS_SIMDJSON
  // The peer's bytes are the canonical bytes of this document (no floats, no escapes in it).
  const bool peer_same = simdjson_digest() == read_and_digest();
#endif
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto read_only_job = [] {
    auto p = gax_json::from_str<gax_ir::ActionProposal>(text());
    return p.has_value();
  };
  // The record's own cost, whatever reads it: a copy of it made and freed (its allocations, its
  // maps and values built) is the floor under the read.
  const auto copy_job = [] {
    gax_ir::ActionProposal p = proposal();
    return p.actions.size();
  };
  BoostMonotonicRead boost_read;
#if GAX_BENCH_HAS_SIMDJSON
  // The phases, each alone: the hash of the canonical bytes (the same bytes for both), and the
  // peer's parse; the writing of each is what remains.
  const std::string canonical_bytes = *gax_proto::canonical::canonical_json(proposal());
  const auto hash_job = [&] { return pipeline().hash_only(canonical_bytes); };
  const auto simd_parse_job = [] { return pipeline().parse_only(padded_text()); };
  const auto [ours, read_only, ours_record, boost_ns, text_only, copy_ns, simd, hash_ns, simd_parse] =
      best_ns(read_and_digest, read_only_job, read_then_digest, std::ref(boost_read), text_digest, copy_job,
              simdjson_digest, hash_job, simd_parse_job);
#else
  const auto [ours, read_only, ours_record, boost_ns, text_only, copy_ns] =
      best_ns(read_and_digest, read_only_job, read_then_digest, std::ref(boost_read), text_digest, copy_job);
#endif
  const double py = python_ns();
  std::printf("\nActionProposal of 100 actions, %zu bytes\n", text().size());
  std::printf("  read + canonical JSON + SHA-256:          %10.1f us  %6llu allocations (%llu in the read)\n",
              ours / 1000, static_cast<unsigned long long>(allocations(read_and_digest)),
              static_cast<unsigned long long>(read_allocations()));
  std::printf("    of which the read alone (text to record, freed): %6.1f us\n", read_only / 1000);
  std::printf("    the record copied and freed (its floor):          %6.1f us  %6llu allocations\n", copy_ns / 1000,
              static_cast<unsigned long long>(allocations(copy_job)));
  std::printf("  Boost.JSON parse, monotonic resource:     %10.1f us  %6llu allocations\n", boost_ns / 1000,
              static_cast<unsigned long long>(allocations(std::ref(boost_read))));
  std::printf("  ratio read / Boost.JSON monotonic:        %10.2f   (aim: at most 2)\n", read_only / boost_ns);
  std::printf("  the same through the record's JSON:      %10.1f us  %6llu allocations\n", ours_record / 1000,
              static_cast<unsigned long long>(allocations(read_then_digest)));
  std::printf("  digest of the text alone (no record):     %10.1f us  %6llu allocations\n", text_only / 1000,
              static_cast<unsigned long long>(allocations(text_digest)));
  if (py > 0) {
    std::printf("  python3 loads + dumps + sha256:           %10.1f us\n", py / 1000);
    std::printf("  ratio python / ours:                      %10.2f   (aim: at least 5)\n", py / ours);
  } else {
    std::printf("  python3: not measured (python3 not runnable)\n");
  }
#if GAX_BENCH_HAS_SIMDJSON
  std::printf("  simdjson + sorted writer + OpenSSL:       %10.1f us  %6llu allocations%s\n", simd / 1000,
              static_cast<unsigned long long>(allocations(simdjson_digest)),
              peer_same ? "" : "  (its bytes differ from ours)");
  std::printf("  ratio ours / simdjson pipeline:           %10.2f   (aim: at most 1.5)\n", ours / simd);
  std::printf("  ratio text digest / simdjson pipeline:    %10.2f   (the same work: parse, sort, write, hash)\n",
              text_only / simd);
  std::printf("  ratio read alone / simdjson pipeline:     %10.2f   (what the record costs before any digest work)\n",
              read_only / simd);
  std::printf(
      "  breakdown, ours: read (text to record) %.1f us; canonical bytes %.1f us; SHA-256 of %zu bytes %.1f us\n",
      read_only / 1000, std::max(0.0, ours - read_only - hash_ns) / 1000, canonical_bytes.size(), hash_ns / 1000);
  std::printf("  breakdown, peer: parse %.1f us; sorted write %.1f us; SHA-256 %.1f us\n", simd_parse / 1000,
              std::max(0.0, simd - simd_parse - hash_ns) / 1000, hash_ns / 1000);
#else
  std::printf("  simdjson pipeline: not built (libsimdjson-dev not installed)\n");
#endif
  return 0;
}
