// The credential layer's hot paths, each against the floor it cannot beat, measured in the same run:
//   - a maker credential read served from the process cache (the resolver's cached read, driven as
//     request code drives it) against copying the same record out from under a mutex;
//   - signing a Bedrock request with a 10 KB body against OpenSSL's SHA-256 of the body with a
//     reused context (the signature must hash the body once; the rest is six HMACs and text);
//   - 1,000 concurrent reads through the single-flight coordinator (one flight, served by a reader
//     that answers at once) against 1,000 reads made one after another.
// Aims: a cached read under 2 us, signing under 20 us.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_base/clock.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_secrets/aws_sigv4.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"

namespace {

namespace sv = gax_secrets::aws_sigv4;

// Nothing is ever read from it: every read below is served from the cache.
class NoStore final : public gax_secrets::SecretBackend {
 public:
  gax_secrets::SecretResult<std::string> get(const gax_secrets::SecretRef& r) override {
    return std::unexpected(gax_secrets::SecretError::not_found(r.service, r.key));
  }
  gax_secrets::SecretResult<> put(const gax_secrets::SecretRef&, std::string_view) override { return {}; }
  gax_secrets::SecretResult<> publish(const gax_secrets::SecretRef&, std::string_view) override { return {}; }
  gax_secrets::SecretResult<> remove(const gax_secrets::SecretRef&) override { return {}; }
  gax_secrets::SecretResult<gax_secrets::SecretStatus> status(const gax_secrets::SecretRef& r) override {
    return gax_secrets::SecretStatus{r.service, r.key, false};
  }
  gax_secrets::AvailabilityCheck availability() override { return {true, std::nullopt}; }
};

std::shared_ptr<gax_auth::MakerCredentialResolver> cached_resolver() {
  gax_auth::MakerCredentialSettings s;
  s.env = std::make_shared<gax_home::MapEnv>();
  s.clock = gax_base::system_clock();
  s.lookup = std::make_shared<gax_secrets::SecretLookup>(
      gax_secrets::LookupSources{s.env, std::nullopt, gax_secrets::SecretStore(std::make_shared<NoStore>()), {}, {}});
  s.hints = std::make_shared<gax_auth::AuthorityHints>(std::nullopt, s.clock);
  s.lock_dir = "/nonexistent";
  s.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
  auto r = std::make_shared<gax_auth::MakerCredentialResolver>(s);
  r->store_resolved_credential({"bearer-token-of-typical-length-0123456789abcdef", "https://api.example.com", 0});
  return r;
}

void cached_read(benchmark::State& state) {
  auto resolver = cached_resolver();
  for (auto _ : state) {
    auto r = gax_async::drive_here(resolver->read(gax_auth::CredentialReadMode::cached()));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(cached_read);

void cached_copy_floor(benchmark::State& state) {
  std::mutex mu;
  gax_auth::ResolvedTindlowCredential c{"bearer-token-of-typical-length-0123456789abcdef", "https://api.example.com",
                                        0};
  for (auto _ : state) {
    std::lock_guard lock(mu);
    gax_auth::ResolvedTindlowCredential copy = c;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(cached_copy_floor);

const std::string kBody(10 * 1024, 'x');

void sign_10k(benchmark::State& state) {
  sv::AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session"};
  sv::Headers h = {{"host", "bedrock-runtime.us-east-1.amazonaws.com"}, {"content-type", "application/json"}};
  for (auto _ : state) {
    sv::SigningInput in{"us-east-1", "bedrock", "POST", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse",
                        "",          &h,        kBody,  "20240101T000000Z",
                        "20240101"};
    auto out = sv::signed_headers(creds, in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(sign_10k);

void sha256_10k_floor(benchmark::State& state) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kBody.data(), kBody.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(sha256_10k_floor);

class InstantReader final : public gax_auth::CredentialReader {
 public:
  gax_async::Task<gax_auth::CredentialReadResult> read(gax_auth::CredentialReadMode) override {
    co_return gax_auth::CredentialReadCompletion::resolved({"t", "https://api.example.com", 0});
  }
};

gax_async::Task<void> many_reads(gax_auth::CredentialReadCoordinator& c, int n, bool together) {
  if (!together) {
    for (int i = 0; i < n; ++i) {
      auto r = co_await c.resolve_credential(false);
      benchmark::DoNotOptimize(r);
    }
    co_return;
  }
  auto left = std::make_shared<std::atomic<int>>(n);
  auto done = std::make_shared<gax_async::Event>();
  auto one = [](gax_auth::CredentialReadCoordinator& co, std::shared_ptr<std::atomic<int>> l,
                std::shared_ptr<gax_async::Event> d) -> gax_async::Task<void> {
    auto r = co_await co.resolve_credential(false);
    benchmark::DoNotOptimize(r);
    if (--*l == 0) d->set();
  };
  for (int i = 0; i < n; ++i) gax_async::spawn(one(c, left, done));
  co_await done->wait();
}

void thousand_concurrent_reads(benchmark::State& state) {
  gax_auth::CredentialReadCoordinator c(std::make_shared<InstantReader>(), gax_base::system_clock());
  for (auto _ : state) gax_async::block_on(many_reads(c, 1000, true));
  state.counters["flights"] = static_cast<double>(c.flights_started());
}
BENCHMARK(thousand_concurrent_reads)->Unit(benchmark::kMicrosecond);

void thousand_sequential_reads(benchmark::State& state) {
  gax_auth::CredentialReadCoordinator c(std::make_shared<InstantReader>(), gax_base::system_clock());
  for (auto _ : state) gax_async::block_on(many_reads(c, 1000, false));
}
BENCHMARK(thousand_sequential_reads)->Unit(benchmark::kMicrosecond);

// Keeps each case's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const char* ours, const char* floor, double aim_ns) {
    auto a = reporter.ns.find(ours), b = reporter.ns.find(floor);
    if (a == reporter.ns.end() || b == reporter.ns.end()) return;
    std::printf("%-34s %10.0f ns = %6.2fx %s", label, a->second, a->second / b->second, floor);
    if (aim_ns > 0) std::printf(" (aim: under %.0f ns)", aim_ns);
    std::printf("\n");
  };
  ratio("cached credential read", "cached_read", "cached_copy_floor", 2000);
  ratio("SigV4 signature, 10 KB body", "sign_10k", "sha256_10k_floor", 20000);
  ratio("1,000 concurrent reads", "thousand_concurrent_reads", "thousand_sequential_reads", 0);
  benchmark::Shutdown();
  return 0;
}
